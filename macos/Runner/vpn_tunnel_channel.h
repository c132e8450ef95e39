// The host side of the channel "vornapp/vpn_tunnel": VpnTunnelChannel registers
// it; its one VpnTunnelHandler serves "ensureHelperService" (on the main queue,
// blocking it while an administrator prompt is shown; never an error, every
// failure answers false) and "updateState" (sets or clears the system proxy on
// the serial queue "vornapp.vpn.tunnel" and answers on the main queue).
#pragma once

#include "platform/channels/method_channel.h"
#include "platform/dispatch/dispatch_queue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorn::host {

inline constexpr const char *kVpnTunnelChannelName = "vornapp/vpn_tunnel";
inline constexpr const char *kVpnTunnelQueueLabel = "vornapp.vpn.tunnel";

// What the handler works with; tests replace members.
struct VpnTunnelEnvironment {
    std::function<bool()> ensureHelperService; // default: VpnTunnelHandler::ensureHelperServiceSync
    std::function<void(const std::string &host, int32_t port)> enableSystemProxy;
    std::function<void()> disableSystemProxy;
};

class VpnTunnelHandler {
public:
    explicit VpnTunnelHandler(VpnTunnelEnvironment environment = {});

    // On the main thread.
    void handle(const platform::MethodCall &call, platform::MethodResult result);
    // Waits until the work queued so far on the handler's queue has run. For tests.
    void drainQueue();

    // The helper's job: true when it runs, else the start step (job file
    // present) or the install step (job file missing, or the helper's record
    // naming another program). False at once where the helper's TUN mode
    // cannot run (HelperServiceManager::tunModeCanRunHere).
    static bool ensureHelperServiceSync();
    // "port" from 1 to 65535 (an integer, or the integer part of a number), else 7897.
    static int32_t resolvePort(const platform::EncodableValue &arguments);

    const std::string socksHost = "127.0.0.1";
    static constexpr int32_t defaultSocksPort = 7897;

private:
    VpnTunnelEnvironment _environment;
    std::unique_ptr<platform::DispatchQueue> queue;
};

class VpnTunnelChannel {
public:
    static void registerWith(platform::BinaryMessenger &messenger);
    // The process's one handler, created on first use.
    static std::shared_ptr<VpnTunnelHandler> handler();
    static platform::MethodChannel *channel();
    // Replaces the handler (with its environment); nullptr drops channel and handler. For tests.
    static void resetForTesting(std::shared_ptr<VpnTunnelHandler> replacement = nullptr);
};

} // namespace vorn::host
