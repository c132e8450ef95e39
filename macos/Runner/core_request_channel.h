// The host side of the channel "vornapp/core": CoreRequestChannel registers it;
// its one CoreRequestHandler serves the sixteen core methods. Calls arrive and
// are answered on the main thread; every call into the core runs on the serial
// queue "vornapp.core.request", one at a time in arrival order. The handler also
// keeps the `connected` marker of the core's data directory in step with the
// core's state and owns the network-change feed.
#pragma once

#include "macos/Runner/core_library.h"
#include "macos/Runner/network_change_feed.h"
#include "platform/channels/method_types.h"
#include "platform/dispatch/dispatch_queue.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::platform {
class BinaryMessenger;
class MethodChannel;
} // namespace vorn::platform

namespace vorn::host {

// Durations of the core channel (shrunk by tests with platform::ScopedTimings).
struct CoreRequestTimings {
    std::chrono::milliseconds forcedFetchLimit{30000};
    std::chrono::milliseconds forcedFetchPoll{200};
    std::chrono::milliseconds networkChangeDebounce{500};
};

inline constexpr const char *kCoreChannelName = "vornapp/core";
inline constexpr const char *kCoreRequestQueueLabel = "vornapp.core.request";
inline constexpr int32_t kDefaultProxyPort = 7897;

using CoreResult = std::function<void(platform::MethodResponse)>;

// What the handler needs of its surroundings; tests replace members.
struct CoreRequestEnvironment {
    std::function<std::shared_ptr<const CoreLibrary>()> loadLibrary = CoreLibrary::load;
    std::function<std::filesystem::path()> appDirectory; // default: defaultAppDirectory()
    std::function<std::string()> deviceInfo;             // default: defaultDeviceInfo()
    NetworkChangeEnvironment network;                    // runOnMainAfter default: the main queue
};

class CoreRequestHandler : public std::enable_shared_from_this<CoreRequestHandler> {
public:
    explicit CoreRequestHandler(CoreRequestEnvironment environment = {});
    ~CoreRequestHandler();
    CoreRequestHandler(const CoreRequestHandler &) = delete;
    CoreRequestHandler &operator=(const CoreRequestHandler &) = delete;

    // On the main thread; the answer comes later, on the main queue.
    void handle(const platform::MethodCall &call, CoreResult result);

    // For tests: the state the start check reads.
    bool isStarted() const;
    std::shared_ptr<const CoreLibrary> loadedLibrary() const;
    NetworkChangeFeed &networkFeed() { return feed(); }
    // Waits until the work queued so far on the request queue has run.
    void drainQueue();

    // The core's data directory: <application support>/vornapp/Core, or, when
    // there is no home folder, <the user's private runtime folder>/vornapp/Core
    // (a shared temporary folder would let other users plant files and links
    // there). Empty when neither exists: "startup" then fails.
    static std::filesystem::path defaultAppDirectory();
    static std::string machineArch();
    // The base64 device description passed to Startup.
    static std::string defaultDeviceInfo();
    // The port of "connect" and "setTagAndMode" from their argument map: 1 to
    // 65535 (an integer, or the integer part of a number), else 7897.
    static int32_t resolveProxyPort(const platform::EncodableValue &arguments);
    static bool looksLikeAppData(const std::string &text);
    static bool looksLikeAuthError(const std::string &text);

private:
    struct Published {
        std::shared_ptr<const CoreLibrary> library;
        bool started = false;
    };
    Published published() const;

    void handleStartup(CoreResult result);
    void handleSetAccessToken(const platform::MethodCall &call, CoreResult result);
    void handleGetAppData(const platform::MethodCall &call, CoreResult result);
    void handleForceGetAppData(CoreResult result);
    void handleRequest(const platform::MethodCall &call, CoreResult result);
    void handleConnect(const platform::MethodCall &call, CoreResult result);
    void handleSetTagAndMode(const platform::MethodCall &call, CoreResult result);
    void handleStop(CoreResult result);
    void handleGetState(CoreResult result);
    void handleProbeServerLatency(const platform::MethodCall &call, CoreResult result);
    void handleSetRoutingList(const platform::MethodCall &call, CoreResult result, VornSetListFn CoreLibrary::*fn);
    void handleSetAllowLAN(const platform::MethodCall &call, CoreResult result);
    void handleOnNetworkChange(const platform::MethodCall &call, CoreResult result);

    // Runs work on the request queue and answers its value on the main queue.
    void enqueue(CoreResult result, std::function<platform::MethodResponse(const CoreLibrary &)> work);
    void startupWork(const CoreResult &result);
    static std::string fetchForceAppDataWithTimeout(const CoreLibrary &library);
    void setVpnSessionMarker(bool connected);
    void updateVpnSessionMarker(const std::string &stateJSON);

    // The feed, created on first use (it reaches the handler weakly).
    NetworkChangeFeed &feed();
    void startNetworkMonitorIfNeeded(const CoreLibrary &library);
    void notifyCoreNetworkChange(const std::optional<std::string> &preferredInterface);
    void notifyCoreNetworkChangeAfterConnect();
    std::string invokeOnNetworkChange(const CoreLibrary &library, const std::optional<std::string> &preferredInterface);

    CoreRequestEnvironment _environment;
    std::unique_ptr<platform::DispatchQueue> queue;
    // library and started are written on the request queue only, read by the
    // start check on the main thread; the lock publishes both together.
    mutable std::mutex _publishMutex;
    std::shared_ptr<const CoreLibrary> library;
    bool started = false;
    std::mutex _feedMutex;
    std::shared_ptr<NetworkChangeFeed> _feed;
};

// The registration of "vornapp/core" (no instances).
class CoreRequestChannel {
public:
    // Creates the channel with the standard method codec on the messenger and
    // passes every call to handler(). Called once, before the other channels.
    static void registerWith(platform::BinaryMessenger &messenger);
    // The process's one handler, created on first use.
    static std::shared_ptr<CoreRequestHandler> handler();
    // The registered channel, or nullptr before registration.
    static platform::MethodChannel *channel();
    // Drops the channel and the handler, so the next use starts afresh. For tests.
    static void resetForTesting();
};

} // namespace vorn::host
