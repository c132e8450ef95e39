#include "macos/Runner/system_proxy_bridge.h"

#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"

#include <memory>
#include <stdexcept>

namespace vorn::host {

// REGISTRATION POINT of the system-proxy manager: until the manager is linked
// into the host, the channel is registered with a handler that answers
// not-implemented, and the steps below report that the manager is missing.
void registerSystemProxyChannel(platform::BinaryMessenger &messenger)
{
    static std::unique_ptr<platform::MethodChannel> channel;
    channel = std::make_unique<platform::MethodChannel>(kSystemProxyChannelName, messenger);
    channel->setMethodCallHandler(
        [](const platform::MethodCall &, platform::MethodResult result) { result.notImplemented(); });
}

void clearSystemProxyOnLaunchAsync()
{
    platform::debugLog("[vornapp] no system-proxy manager: launch clean-up skipped");
}

void restoreSystemProxyIfNeededAsync()
{
    platform::debugLog("[vornapp] no system-proxy manager: restore skipped");
}

void enableSystemProxy(const std::string &, int32_t)
{
    throw std::runtime_error("系统代理管理器不可用");
}

void disableSystemProxy()
{
    throw std::runtime_error("系统代理管理器不可用");
}

} // namespace vorn::host
