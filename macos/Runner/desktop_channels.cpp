/*
 * Connects the UI code to the desktop shell through two method channels, one for the Dock icon and
 * termination requests, one for launch at login. Each channel sits in a function-local static that
 * is empty until its register call. Dock changes and termination requests both pass through the
 * main queue, so they touch the shared lifecycle state one after another. Launch-at-login calls
 * are decoded in the handler and passed to a small object that chooses between the login item and
 * the legacy list on each call and hands back a failure as text.
 */
#include "macos/Runner/desktop_channels.h"

#include "platform/bundle.h"
#include "platform/debug_log.h"
#include "platform/dispatch/main_queue.h"
#include "platform/login_items.h"
#include "platform/system_version.h"

#include <QCoreApplication>

#include <memory>
#include <mutex>

namespace vorn::host {
namespace {

constexpr const char *kInvalidArguments = "invalid_arguments";
constexpr const char *kVisibleMissing = "visible 不能为空";
constexpr const char *kEnabledMissing = "enabled 不能为空";
// The legacy road learns only success or failure, so it reports this fixed text where the newer
// road passes on the exception's message.
constexpr const char *kLegacyLaunchFailed = "设置开机启动失败";

// The channels live from the window's set-up to the end of the process; the
// handlers run on the main thread only.
struct LifecycleState {
    // Null until registration; a termination request made before that counts as not implemented
    // and enters the same retries as a missing handler.
    std::unique_ptr<platform::MethodChannel> channel;
    // Borrowed, not owned: the registered application has to outlive the queued Dock changes that
    // use this pointer.
    ShellApplication *application = nullptr;
    // A termination request the UI code has not taken yet, and how many times
    // it was sent again.
    bool quitPending = false;
    int quitRetries = 0;
    // Empty means the default ending, QCoreApplication::exit(0).
    std::function<void(int)> endProcess;
};

LifecycleState &lifecycle()
{
    static LifecycleState state;
    return state;
}

std::unique_ptr<platform::MethodChannel> &launchChannel()
{
    static std::unique_ptr<platform::MethodChannel> channel;
    return channel;
}

// Gives nothing when the key is absent or its value yields no bool, so callers can tell a missing
// argument from a given false: "visible" set to false returns an optional that holds false, and
// the handler's test for a missing argument does not fire.
std::optional<bool> boolArgument(const platform::MethodCall &call, std::string_view key)
{
    const auto *value = call.argument(key);
    return value ? value->asBool() : std::nullopt;
}

// Sends the kept termination request. The UI code answers it once its handler
// is installed, and answers "not implemented" (no handler) before.
void sendPendingQuit()
{
    // Captures nothing and reads the state afresh when the answer arrives, because the request may
    // have been settled or the state reset in the meantime.
    const auto answered = [](const platform::MethodResponse &response) {
        auto &state = lifecycle();
        if (!state.quitPending)
            return;
        // Any other answer ends the waiting, an error included; only "not implemented" means that
        // nobody was there to take the request.
        if (!response.isNotImplemented()) {
            state.quitPending = false;
            return;
        }
        // Counts the miss first, then compares. The 1st miss gives 250 ms and the 32nd gives 8000
        // ms, both within the limit, so up to 32 resends follow the first send; the 33rd miss
        // gives 8250 ms and falls through to the ending. Time spent waiting for an answer is not
        // counted.
        if (++state.quitRetries * kPendingQuitRetryInterval <= kPendingQuitLimit) {
            platform::mainQueue().asyncAfter(kPendingQuitRetryInterval, sendPendingQuit);
            return;
        }
        platform::debugLog("[vornapp] start-up never took the termination request: ending the process");
        // Cleared before the ending runs, so that a later request would start anew and not be
        // dropped as a duplicate.
        state.quitPending = false;
        if (state.endProcess)
            state.endProcess(0);
        else
            QCoreApplication::exit(0);
    };
    // Without a channel the same callback is called directly, so the retry count and the time
    // limit also hold before registration.
    if (auto *channel = lifecycle().channel.get())
        channel->invokeMethod("requestQuit", {}, answered);
    else
        answered(platform::MethodResponse::ofNotImplemented());
}

} // namespace

void DesktopLifecycleChannel::registerWith(platform::BinaryMessenger &messenger, ShellApplication &application)
{
    auto channel = std::make_unique<platform::MethodChannel>(kDesktopLifecycleChannelName, messenger);
    channel->setMethodCallHandler([](const platform::MethodCall &call, platform::MethodResult result) {
        if (call.method != "setDockIconVisible") {
            result.notImplemented();
            return;
        }
        const auto visible = boolArgument(call, "visible");
        if (!visible) {
            result.error(kInvalidArguments, std::string(kVisibleMissing));
            return;
        }
        // Success means only that the argument was valid; nothing reports back later whether the
        // policy change took effect.
        result.success();
        setDockIconVisible(*visible);
    });
    // Registering again replaces both the channel and the application pointer; a kept termination
    // request and its count are left as they are.
    lifecycle().channel = std::move(channel);
    lifecycle().application = &application;
}

platform::MethodChannel *DesktopLifecycleChannel::channel()
{
    return lifecycle().channel.get();
}

void DesktopLifecycleChannel::requestQuit()
{
    platform::mainQueue().async([] {
        auto &state = lifecycle();
        // Has to return before the counter is reset: otherwise each repeated request would restart
        // the time limit and add a second chain of retries beside the first.
        if (state.quitPending)
            return;
        state.quitPending = true;
        state.quitRetries = 0;
        sendPendingQuit();
    });
}

void DesktopLifecycleChannel::setProcessEnd(std::function<void(int)> end)
{
    lifecycle().endProcess = std::move(end);
}

void DesktopLifecycleChannel::setDockIconVisible(bool visible)
{
    platform::mainQueue().async([visible] {
        // Read when the block runs, not when it is queued, so a change queued before registration
        // still applies if registration comes first, and one that runs after a reset does nothing.
        auto *application = lifecycle().application;
        if (!application)
            return;
        const auto wanted = visible ? ActivationPolicy::regular : ActivationPolicy::accessory;
        if (application->activationPolicy() != wanted)
            application->setActivationPolicy(wanted);
        // Stands outside the policy test on purpose of effect: a repeated request to show the icon
        // changes no policy but still activates the application.
        if (visible)
            application->activateIgnoringOtherApps();
    });
}

void DesktopLifecycleChannel::resetForTesting()
{
    // The handler is detached while the channel still exists. The assignment below then also drops
    // the kept request, the application pointer and a replaced process ending.
    if (lifecycle().channel)
        lifecycle().channel->setMethodCallHandler(nullptr);
    lifecycle() = {};
}

LaunchAtLoginEnvironment defaultLaunchAtLoginEnvironment()
{
    const auto &bundle = platform::Bundle::main();
    LaunchAtLoginEnvironment environment;
    // The version test and both paths are functions asked anew at each use, while the identifier
    // and the display name are read once, here.
    environment.hasMainAppLoginItem = [] { return platform::isSystemAtLeast(13); };
    environment.bundlePath = [] { return platform::Bundle::main().bundlePath(); };
    environment.executablePath = [] { return platform::Bundle::main().executablePath(); };
    environment.bundleIdentifier = bundle.objectForInfoDictionaryKey(platform::Bundle::kIdentifier);
    // A program whose Info.plist gives no identifier still needs one for the login item; the
    // display name has no such fallback and can stay empty.
    if (environment.bundleIdentifier.empty())
        environment.bundleIdentifier = "com.vornpelto.vornapp";
    environment.displayName = bundle.objectForInfoDictionaryKey(platform::Bundle::kDisplayName);
    return environment;
}

LaunchAtLogin::LaunchAtLogin(LaunchAtLoginEnvironment environment) : _environment(std::move(environment)) {}

// This text is the key of the legacy road: it is inserted as it stands and later compared with the
// resolved items, so adding and looking up must both build it here.
std::string LaunchAtLogin::bundleURL() const
{
    return platform::fileURL(_environment.bundlePath(), true);
}

bool LaunchAtLogin::isEnabled() const
{
    if (!_environment.hasMainAppLoginItem())
        return legacyIsLaunchAtLoginEnabled();
    const platform::MainAppLoginItem item(_environment.bundleIdentifier, _environment.displayName,
                                          _environment.executablePath());
    // Any status other than enabled is reported as off.
    return item.status() == platform::MainAppLoginItem::Status::enabled;
}

std::optional<std::string> LaunchAtLogin::setEnabled(bool enabled) const
{
    if (!_environment.hasMainAppLoginItem()) {
        if (legacySetLaunchAtLoginEnabled(enabled))
            return std::nullopt;
        return std::string(kLegacyLaunchFailed);
    }
    const platform::MainAppLoginItem item(_environment.bundleIdentifier, _environment.displayName,
                                          _environment.executablePath());
    // An exception from either call becomes the returned text and does not pass on into the
    // channel's handler.
    try {
        if (enabled)
            item.registerItem();
        else
            item.unregisterItem();
    } catch (const std::exception &error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

bool LaunchAtLogin::legacyIsLaunchAtLoginEnabled() const
{
    const auto list = platform::SessionLoginItems::create();
    // With no list the answer is simply off, since this method has no way to report an error.
    if (!list)
        return false;
    const auto url = bundleURL();
    for (const auto &item : list->snapshot()) {
        if (platform::SessionLoginItems::resolve(item) == url)
            return true;
    }
    return false;
}

bool LaunchAtLogin::legacySetLaunchAtLoginEnabled(bool enabled) const
{
    auto list = platform::SessionLoginItems::create();
    if (!list)
        return false;
    const auto url = bundleURL();
    if (enabled)
        return list->insertFirst(url).has_value();
    for (const auto &item : list->snapshot()) {
        if (platform::SessionLoginItems::resolve(item) == url)
            return list->remove(item);
    }
    // No matching item means there was nothing to remove, so switching off what is already off
    // succeeds.
    return true;
}

void DesktopLaunchChannel::registerWith(platform::BinaryMessenger &messenger, LaunchAtLoginEnvironment environment)
{
    auto channel = std::make_unique<platform::MethodChannel>(kDesktopLaunchChannelName, messenger);
    // The handler keeps this object, and with it the environment, alive; copies of the handler
    // share the one object.
    auto launch = std::make_shared<LaunchAtLogin>(std::move(environment));
    channel->setMethodCallHandler([launch](const platform::MethodCall &call, platform::MethodResult result) {
        if (call.method == "isLaunchAtLoginEnabled") {
            result.success(launch->isEnabled());
        } else if (call.method == "setLaunchAtLoginEnabled") {
            const auto enabled = boolArgument(call, "enabled");
            if (!enabled) {
                result.error(kInvalidArguments, std::string(kEnabledMissing));
                return;
            }
            // A filled optional is the bad case here: it holds the failure text, which goes both
            // to the log and to the UI code.
            if (const auto failure = launch->setEnabled(*enabled)) {
                platform::debugLog("[DesktopLaunch] " + *failure);
                result.error("failed", *failure);
                return;
            }
            result.success();
        } else {
            result.notImplemented();
        }
    });
    launchChannel() = std::move(channel);
}

platform::MethodChannel *DesktopLaunchChannel::channel()
{
    return launchChannel().get();
}

void DesktopLaunchChannel::resetForTesting()
{
    // Does nothing when no channel is registered; otherwise the handler goes before the channel
    // does.
    if (launchChannel())
        launchChannel()->setMethodCallHandler(nullptr);
    launchChannel().reset();
}

} // namespace vorn::host
