#include "macos/Runner/system_proxy_bridge.h"

#include "macos/Runner/system_proxy_channel.h"
#include "macos/Runner/system_proxy_manager.h"

namespace vorn::host {

void registerSystemProxyChannel(platform::BinaryMessenger &messenger)
{
    SystemProxyChannel::registerWith(messenger);
}

void clearSystemProxyOnLaunchAsync()
{
    // Skipped by the manager while another instance holds the single-instance lock.
    SystemProxyManager::shared().clearOnLaunchAsync();
}

void restoreSystemProxyIfNeededAsync()
{
    SystemProxyManager::shared().restoreIfNeededAsync();
}

void restoreSystemProxyAtTerminationNow()
{
    // After the changes already under way: an "enable" that still runs would
    // otherwise set again what the restore switches off.
    SystemProxyChannel::handler()->drainQueues();
    SystemProxyManager::shared().restoreAtTermination();
}

void enableSystemProxy(const std::string &host, int32_t port)
{
    SystemProxyManager::shared().enable(host, port);
}

void disableSystemProxy()
{
    SystemProxyManager::shared().disable();
}

} // namespace vorn::host
