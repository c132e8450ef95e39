// Where the application shell and the tunnel channel reach the system-proxy
// manager and its channel "vornapp/system_proxy": the registration of that
// channel, the launch clean-up, the restore at termination, and the enable and
// disable steps of "updateState". One place, so that the shell does not depend
// on the manager's internals.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::platform {
class BinaryMessenger;
}

namespace vorn::host {

inline constexpr const char *kSystemProxyChannelName = "vornapp/system_proxy";

// Registers "vornapp/system_proxy"; its handler forwards every call to the manager's channel handler.
void registerSystemProxyChannel(platform::BinaryMessenger &messenger);
// Queues the launch clean-up on the manager's clean-up queue (never waits).
void clearSystemProxyOnLaunchAsync();
// Queues the restore at termination (never waits).
void restoreSystemProxyIfNeededAsync();
// The restore at termination, run now on the calling thread: for an end of the
// process that no queue outlives.
void restoreSystemProxyAtTerminationNow();
// Sets or clears the system proxy; throws std::exception whose text is the
// manager's message.
void enableSystemProxy(const std::string &host, int32_t port);
void disableSystemProxy();

} // namespace vorn::host
