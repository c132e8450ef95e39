// The host side of the channel "vornapp/system_proxy": SystemProxyChannel
// registers it; its one SystemProxyHandler serves "enable", "disable",
// "isActive" (on the serial queue "vornapp.system.proxy"), "restoreIfNeeded" and
// "clearOnLaunch" (on the manager's clean-up queue). Calls arrive and are
// answered on the main thread; argument checks answer at once, queued work
// answers later on the main queue.
#pragma once

#include "macos/Runner/system_proxy_bridge.h" // kSystemProxyChannelName
#include "platform/channels/method_types.h"
#include "platform/dispatch/dispatch_queue.h"

#include <functional>
#include <memory>
#include <string>

namespace vorn::platform {
class BinaryMessenger;
class MethodChannel;
} // namespace vorn::platform

namespace vorn::host {

inline constexpr const char *kSystemProxyQueueLabel = "vornapp.system.proxy";
inline constexpr const char *kInvalidHostAndPortMessage = "host 和 port 不能为空";

using SystemProxyResult = std::function<void(platform::MethodResponse)>;

class SystemProxyHandler : public std::enable_shared_from_this<SystemProxyHandler> {
public:
    SystemProxyHandler();
    ~SystemProxyHandler();
    SystemProxyHandler(const SystemProxyHandler &) = delete;
    SystemProxyHandler &operator=(const SystemProxyHandler &) = delete;

    // On the main thread; the answer of queued work comes later, on the main queue.
    void handle(const platform::MethodCall &call, SystemProxyResult result);
    // Waits until the work queued so far on the handler queue and the clean-up queue has run.
    void drainQueues();

    // "enable" takes a host that is non-empty text and an integer port from 1 to 65535.
    static bool validEnableArguments(const platform::MethodCall &call, std::string &host, int64_t &port);
    // The port "isActive" tests: an integer argument unchanged, else the configured port.
    static int64_t activeTestPort(const platform::MethodCall &call);

private:
    void enqueue(platform::Executor &queue, SystemProxyResult result, std::function<platform::MethodResponse()> work);

    std::unique_ptr<platform::DispatchQueue> queue;
};

// The registration of "vornapp/system_proxy" (no instances).
class SystemProxyChannel {
public:
    // Creates the channel with the standard method codec on the messenger and
    // passes every call to handler(). Registered right after "vornapp/core".
    static void registerWith(platform::BinaryMessenger &messenger);
    // The process's one handler, created on first use.
    static std::shared_ptr<SystemProxyHandler> handler();
    static platform::MethodChannel *channel();
    // Drops the channel and the handler after their queued work. For tests.
    static void resetForTesting();
};

} // namespace vorn::host
