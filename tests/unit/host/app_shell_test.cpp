// The application shell: the window geometry table, the versioned title, the
// delegate's launch steps and its bring-to-front passes in virtual time, the
// registration order of plug-ins and channels, quit routing, the Dock icon,
// and the termination requests that reach the process.
#include "macos/Runner/app_delegate.h"
#include "macos/Runner/app_shell.h"
#include "macos/Runner/core_request_channel.h"
#include "macos/Runner/desktop_channels.h"
#include "macos/Runner/main_flutter_window.h"
#include "macos/Runner/text_input_spell_check_disabler.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/plugin_registry.h"
#include "platform/dispatch/main_queue.h"
#include "platform/host_window.h"
#include "platform/timings.h"
#include "platform/window_control.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"
#include "tests/support/temp_dir.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace vorn::host;
using namespace std::chrono_literals;
using vorn::platform::EncodableValue;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;

namespace {

// ---- the geometry table -------------------------------------------------------

TEST(WindowGeometry, FixedContentHeightFollowsTheVisibleScreen)
{
    // The height is the visible height less 16, capped at 800: 815 gives 799 and 817 gives 800.
    // When nothing positive is left, as with 16 or less, or when the height is unknown, the result
    // is the full 800. So 17 gives 1, but 16 gives 800.
    const struct {
        std::optional<double> visibleHeight;
        double height;
    } cases[] = {
        {700, 684}, {816, 800}, {1200, 800}, {817, 800}, {815, 799},          {16, 800},
        {10, 800},  {0, 800},   {-40, 800},  {17, 1},    {std::nullopt, 800},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fixedContentHeight(c.visibleHeight), c.height) << c.visibleHeight.value_or(-1);
}

TEST(WindowGeometry, AWindowOffEveryScreenMovesOntoItsScreen)
{
    const WindowRect screen{0, 0, 1440, 900};
    const WindowRect second{1440, 0, 1000, 700};
    // Two screens side by side: the second begins at x = 1440, where the first ends, and is only
    // 700 high, less than the window's 800.
    ScreenLayout layout{{screen, second}, std::nullopt, 0};

    // 63 square points of overlap is off screen; 64 is on screen.
    const WindowRect overlap63{-549, 837, 550, 800}; // 1 x 63
    const WindowRect overlap64{-549, 836, 550, 800}; // 1 x 64
    ScreenLayout one{{screen}, std::nullopt, 0};
    // These two checks pin the areas themselves, so that a failure further down points at the
    // threshold and not at the test's rectangles.
    ASSERT_EQ(overlapArea(overlap63, screen), 63);
    ASSERT_EQ(overlapArea(overlap64, screen), 64);
    // An empty result means that the window may stay where it is; a value is the frame it should
    // move to.
    EXPECT_FALSE(frameOnVisibleScreen(overlap64, one).has_value());
    const auto moved = frameOnVisibleScreen(overlap63, one);
    ASSERT_TRUE(moved.has_value());
    // Centring gives x = (1440 - 550) / 2 = 445 and y = (900 - 800) / 2 = 50.
    EXPECT_EQ(*moved, (WindowRect{445, 50, 550, 800})); // centred in the visible frame

    // Far away: the window's screen first, else the main screen, else the first screen.
    const WindowRect lost{5000, 5000, 550, 800};
    layout.windowScreen = 1;
    // On the second screen x is 1440 + (1000 - 550) / 2 = 1440 + 225. The height is cut from 800
    // to 700, which leaves y at 0.
    EXPECT_EQ(frameOnVisibleScreen(lost, layout), (WindowRect{1440 + 225, 0, 550, 700})); // shrunk to 700 high
    layout.windowScreen.reset();
    layout.mainScreen = 1;
    EXPECT_EQ(frameOnVisibleScreen(lost, layout)->x, 1440 + 225);
    layout.mainScreen.reset();
    // With neither the window's screen nor the main screen known, the first in the list is used,
    // which gives the same centred frame as above.
    EXPECT_EQ(frameOnVisibleScreen(lost, layout), (WindowRect{445, 50, 550, 800}));

    // A window larger than the visible area is shrunk to it.
    EXPECT_EQ(frameOnVisibleScreen({-3000, 0, 2000, 1000}, one), (WindowRect{0, 0, 1440, 900}));
    // No screens: nothing moves.
    EXPECT_FALSE(frameOnVisibleScreen(lost, ScreenLayout{}).has_value());
}

TEST(WindowGeometry, VersionedTitle)
{
    using Info = std::map<std::string, std::string>;
    // The display name wins over CFBundleName, and the version follows after " v".
    EXPECT_EQ(versionedTitle(nullptr, Info{{"CFBundleDisplayName", "沃恩加速器"},
                                           {"CFBundleName", "Vorn VPN"},
                                           {"CFBundleShortVersionString", "1.2.3"}}),
              "沃恩加速器 v1.2.3");
    EXPECT_EQ(versionedTitle(nullptr, Info{{"CFBundleName", "Vorn VPN"}, {"CFBundleShortVersionString", "2.0"}}),
              "Vorn VPN v2.0");
    // An empty version counts like a missing one: the name stands alone, without a dangling " v".
    EXPECT_EQ(versionedTitle(nullptr, Info{{"CFBundleName", "Vorn VPN"}, {"CFBundleShortVersionString", ""}}),
              "Vorn VPN");
    EXPECT_EQ(versionedTitle(nullptr, Info{{"CFBundleName", "Vorn VPN"}}), "Vorn VPN");
    // With neither name key present, a built-in name is used and the version is still added.
    EXPECT_EQ(versionedTitle(nullptr, Info{{"CFBundleShortVersionString", "3.1"}}), "沃恩加速器 v3.1");
    // The localised dictionary gives the name; the version comes from the bundle's own keys.
    const Info localized{{"CFBundleDisplayName", "Vorn"}};
    EXPECT_EQ(
        versionedTitle(&localized, Info{{"CFBundleDisplayName", "沃恩加速器"}, {"CFBundleShortVersionString", "1.0"}}),
        "Vorn v1.0");
}

// ---- the delegate in virtual time --------------------------------------------

struct FakeWindow final : ShellWindow {
    // The log is held by reference and belongs to the application, so calls on several windows
    // land in one list in the order they were made.
    FakeWindow(std::vector<std::string> &log, std::string name, bool main) : log(log), name(std::move(name)), main(main)
    {
    }
    bool isMainWindow() const override { return main; }
    // Records the call without moving anything; the geometry itself is tested above.
    void ensureFrameOnVisibleScreen() override { log.push_back(name + ".onScreen"); }
    bool isVisible() const override { return visible; }
    bool isMiniaturized() const override { return miniaturized; }
    void makeKeyAndOrderFront() override { log.push_back(name + ".makeKeyAndOrderFront"); }
    void orderFront() override { log.push_back(name + ".orderFront"); }
    // The title is stored and not logged. In the delegate tests, title lines come from the
    // environment's hook instead.
    void setTitle(const std::string &text) override { title = text; }

    std::vector<std::string> &log;
    std::string name;
    bool main;
    bool visible = true;
    bool miniaturized = false;
    std::string title;
};

struct FakeApplication final : ShellApplication {
    // The pointers are borrowed: the windows stay owned by the list and live as long as the
    // application.
    std::vector<ShellWindow *> windows() override
    {
        std::vector<ShellWindow *> all;
        for (auto &window : list)
            all.push_back(window.get());
        return all;
    }
    // The window added first is the main window here, whatever its own main flag says, so a test
    // has to add its main window before the others.
    ShellWindow *mainWindow() override { return list.empty() ? nullptr : list.front().get(); }
    void activateIgnoringOtherApps() override { log.push_back("activate"); }
    ActivationPolicy activationPolicy() const override { return policy; }
    void setActivationPolicy(ActivationPolicy value) override
    {
        // Logged even when the value does not change, so an empty log proves that the setter was
        // not called at all.
        log.push_back(value == ActivationPolicy::regular ? "policy.regular" : "policy.accessory");
        policy = value;
    }
    // Keeps just the latest observer; a test calls it by hand to play a change of screens.
    void observeScreenParameters(std::function<void()> onChange) override { screenObserver = std::move(onChange); }

    FakeWindow &add(const std::string &name, bool main)
    {
        list.push_back(std::make_unique<FakeWindow>(log, name, main));
        // The windows are allocated singly, so this reference stays valid when the list grows.
        return *list.back();
    }

    // Declared before the list, so it is destroyed after the windows that refer to it.
    std::vector<std::string> log;
    std::vector<std::unique_ptr<FakeWindow>> list;
    ActivationPolicy policy = ActivationPolicy::regular;
    std::function<void()> screenObserver;
};

class DelegateTest : public ::testing::Test {
protected:
    DelegateTest()
    {
        // Added first, because FakeApplication takes the first window as the main one.
        main = &app.add("main", true);
        app.add("panel", false);
        AppDelegateEnvironment environment;
        // The delegate's clock is the virtual queue's time in seconds, so throttling and delayed
        // passes follow one clock that moves only when a test advances it.
        environment.uptime = [this] { return std::chrono::duration<double>(queue->now()).count(); };
        environment.clearSystemProxyOnLaunch = [this] { app.log.push_back("clearOnLaunch"); };
        environment.restoreSystemProxyIfNeeded = [this] { app.log.push_back("restoreIfNeeded"); };
        environment.installSpellCheckDisabler = [this] { app.log.push_back("spellCheck"); };
        // The log tells whether the title hook was given the main window or some other pointer,
        // null included.
        environment.applyVersionedTitle = [this](ShellWindow *window) {
            app.log.push_back(window == main ? "title.main" : "title.other");
        };
        environment.requestQuit = [this] { app.log.push_back("requestQuit"); };
        delegate = std::make_unique<AppDelegate>(app, environment);
    }

    // Hands out the log and empties it, so each check sees only what happened since the previous
    // one.
    std::vector<std::string> takeLog() { return std::exchange(app.log, {}); }

    // Members are destroyed in reverse order, so the delegate goes first, while the application
    // and the queue it works with still exist.
    vorn::platform::ScopedManualMainQueue queue;
    FakeApplication app;
    FakeWindow *main = nullptr;
    std::unique_ptr<AppDelegate> delegate;
};

using Log = std::vector<std::string>;

TEST_F(DelegateTest, LaunchStepsAndTheHalfSecondBringToFrontPass)
{
    delegate->applicationWillFinishLaunching();
    EXPECT_EQ(takeLog(), (Log{"clearOnLaunch", "title.main"}));
    // Two seconds pass between the launch steps to show that the half second counts from the end
    // of launching, not from time zero.
    queue->advance(2s);
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(takeLog(), (Log{"spellCheck", "title.main"}));
    queue->advance(499ms);
    EXPECT_TRUE(takeLog().empty());
    queue->advance(1ms);
    EXPECT_EQ(takeLog(), (Log{"main.onScreen", "main.makeKeyAndOrderFront", "activate"}));
    // 2 s before launching finished plus the 0.5 s delay.
    EXPECT_DOUBLE_EQ(delegate->lastBecomeActiveNudgeAt(), 2.5);

    // A hidden window is kept on screen but not brought forward.
    main->visible = false;
    // The pass after a screen change is queued, so it needs runPending. An invisible window gets
    // its frame corrected but is neither ordered front nor does it activate the application.
    app.screenObserver();
    queue->runPending();
    EXPECT_EQ(takeLog(), (Log{"main.onScreen"}));
}

TEST_F(DelegateTest, ActivationNudgesAreThrottledToOnePassPerOneAndAHalfSeconds)
{
    std::vector<std::chrono::milliseconds> passes;
    // Moves well past the 1.5 s window first, so that the first activation is due at once.
    queue->advance(10s);
    auto activate = [&] { delegate->applicationDidBecomeActive(); };
    // Counts one pass for each main.orderFront line. The time noted is that of the count, not of
    // the pass, so it has to be called right after the step in question. It also empties the log.
    auto countPasses = [&] {
        for (const auto &line : takeLog())
            if (line == "main.orderFront")
                passes.push_back(queue->now());
    };

    activate(); // 1.5 s or more since the last pass: at once
    countPasses();
    EXPECT_EQ(passes, (std::vector<std::chrono::milliseconds>{10s}));
    queue->advance(300ms);
    // The pass is due 1.5 s after the last one at 10 s, so at 11.5 s. From 10.3 s that leaves 1.2
    // s.
    activate(); // 0.3 s later: one pass 1.2 s later
    EXPECT_TRUE(delegate->hasPendingBecomeActiveNudge());
    queue->advance(500ms);
    activate(); // before that pass: cancelled, its own pass at 11.5 s
    // 10 s + 300 ms + 500 ms + 699 ms is 11.499 s, one millisecond before the pass is due.
    queue->advance(699ms);
    countPasses();
    EXPECT_EQ(passes.size(), 1u);
    queue->advance(1ms);
    countPasses();
    EXPECT_EQ(passes, (std::vector<std::chrono::milliseconds>{10s, 11500ms}));
    EXPECT_FALSE(delegate->hasPendingBecomeActiveNudge());
    EXPECT_DOUBLE_EQ(delegate->lastBecomeActiveNudgeAt(), 11.5);
    // Five more seconds bring nothing: the cancelled pass does not fire late, and the one that ran
    // does not repeat.
    queue->advance(5s);
    countPasses();
    EXPECT_EQ(passes.size(), 2u);
}

TEST_F(DelegateTest, ReopenTerminationAndWillTerminate)
{
    // The argument says that no window is visible. Both windows are then ordered front and a
    // complete bring-to-front pass for the main window follows, all within the call, since the
    // queue is not advanced.
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_EQ(takeLog(), (Log{"main.onScreen", "main.makeKeyAndOrderFront", "panel.makeKeyAndOrderFront", "activate",
                              "main.onScreen", "main.makeKeyAndOrderFront", "activate"}));

    // Termination is refused and handed to requestQuit, so the application does not end through
    // this reply.
    EXPECT_EQ(delegate->applicationShouldTerminate(), TerminateReply::cancel);
    EXPECT_EQ(takeLog(), (Log{"requestQuit"}));
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());

    queue->advance(10s);
    delegate->applicationDidBecomeActive();
    // Falls within 1.5 s of the activation before it, so it leaves a delayed pass for
    // applicationWillTerminate to cancel.
    delegate->applicationDidBecomeActive(); // pending
    takeLog();
    delegate->applicationWillTerminate();
    EXPECT_EQ(takeLog(), (Log{"restoreIfNeeded"}));
    EXPECT_FALSE(app.screenObserver);
    queue->advance(5s);
    EXPECT_TRUE(takeLog().empty()); // the pending pass was cancelled
}

// ---- channels ------------------------------------------------------------------

// Records the order in which channels get their handlers, how many plug-ins
// were registered by then, and every call that reaches a handler.
class RecordingMessenger final : public vorn::platform::BinaryMessenger {
public:
    // The registry may still be null here, since it is itself built with a messenger. It must be
    // set before the first handler is installed, because the log line reads from it.
    explicit RecordingMessenger(const vorn::platform::PluginRegistry *registry) : _registry(registry) {}
    void send(const std::string &channel, vorn::platform::BinaryMessage message,
              vorn::platform::BinaryReply onReply) override
    {
        vorn::platform::hostMessenger().send(channel, std::move(message), std::move(onReply));
    }
    void setMessageHandler(const std::string &channel, vorn::platform::BinaryMessageHandler handler) override
    {
        // A null handler removes the channel's handler. It is passed on without a log line, so
        // clean-up does not disturb the recorded order.
        if (!handler) {
            vorn::platform::hostMessenger().setMessageHandler(channel, nullptr);
            return;
        }
        // The plug-in count is taken at this moment, which is how the log proves that the plug-ins
        // came before the channels.
        log.push_back("channel " + channel + " after " + std::to_string(_registry->registrationOrder().size()) +
                      " plug-ins");
        // The wrapper stored in the host messenger captures this object, so the handlers have to
        // be removed before the object is destroyed.
        vorn::platform::hostMessenger().setMessageHandler(
            channel,
            [this, channel, handler](vorn::platform::BinaryMessage message, vorn::platform::BinaryReply reply) {
                log.push_back("call " + channel);
                handler(std::move(message), std::move(reply));
            });
    }

    std::vector<std::string> log;
    const vorn::platform::PluginRegistry *_registry;
};

void resetChannels()
{
    // The channels keep state that outlives a test. Without these resets, a handler or a waiting
    // quit request could reach the next one.
    CoreRequestChannel::resetForTesting();
    DesktopLifecycleChannel::resetForTesting();
    DesktopLaunchChannel::resetForTesting();
    VpnTunnelChannel::resetForTesting();
    vorn::platform::channelEngine().reset();
}

class ChannelTest : public ::testing::Test {
protected:
    // The destructor body runs before the members go, so the channels are reset while the virtual
    // queue still exists.
    ~ChannelTest() override { resetChannels(); }

    MethodResponse call(const std::string &channel, const std::string &method, EncodableValue arguments = {})
    {
        // The answer arrives through the queue, so the helper drives it until the callback has
        // run. If none comes, the expectation fails and the fallback stands in, so the empty
        // optional is never read.
        std::optional<MethodResponse> answer;
        const vorn::platform::MethodChannel ui(channel, vorn::platform::uiMessenger());
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(queue->runUntil([&] { return answer.has_value(); }));
        return answer.value_or(MethodResponse::ofNotImplemented());
    }

    static std::string errorOf(const MethodResponse &response)
    {
        // Turns a response into one line, the code followed by the message, so that a test can
        // compare both at once and a success shows up as "no error".
        if (!response.isError())
            return "no error";
        return response.error()->code() + ": " + response.error()->message().value_or("(none)");
    }

    vorn::platform::ScopedManualMainQueue queue;
};

TEST_F(ChannelTest, PluginsThenTheFiveChannelsInOrderBeforeAnyCallIsHandled)
{
    vorn::platform::PluginRegistry *registryPointer = nullptr;
    // The messenger and the registry need each other, so the messenger starts with null and gets
    // its pointer once the registry exists. No handler is installed in between.
    RecordingMessenger messenger(nullptr);
    vorn::platform::PluginRegistry registry(messenger);
    registryPointer = &registry;
    messenger._registry = registryPointer;
    FakeApplication app;

    // A call sent by the UI code before the set-up finished waits for the loop.
    std::optional<MethodResponse> early;
    const vorn::platform::MethodChannel ui(kDesktopLaunchChannelName, vorn::platform::uiMessenger());
    // Sent before any handler exists. The method name is one that the channel does not know, so
    // the answer shows that a handler took the call, without any other effect.
    ui.invokeMethod("nothingServed", {}, [&](const MethodResponse &response) { early = response; });

    MainFlutterWindow window;
    window.awakeFromNib(registry, app);

    EXPECT_EQ(registry.registrationOrder(), std::vector<std::string>{"WindowControlPlugin"});
    EXPECT_EQ(messenger.log, (std::vector<std::string>{
                                 "channel vornapp/core after 1 plug-ins",
                                 "channel vornapp/system_proxy after 1 plug-ins",
                                 "channel vornapp/desktop_lifecycle after 1 plug-ins",
                                 "channel vornapp/desktop_launch after 1 plug-ins",
                                 "channel vornapp/vpn_tunnel after 1 plug-ins",
                             }));
    ASSERT_TRUE(queue->runUntil([&] { return early.has_value(); }));
    // The last entry is the early call, so it was handled only after all five channels had been
    // set up.
    EXPECT_EQ(messenger.log.back(), "call vornapp/desktop_launch");
    EXPECT_TRUE(early->isNotImplemented());

    // The window-control plug-in published the window and its engine view, so
    // that the UI code's window control works on them.
    EXPECT_EQ(vorn::platform::hostMainWindow(), &window);
    EXPECT_EQ(vorn::platform::hostEngineView(), window.engineView());
    EXPECT_EQ(window.centralWidget(), window.engineView());
    vorn::platform::windowControl().setTitle("set by the UI code");
    EXPECT_EQ(window.windowTitle(), "set by the UI code");
    // The window is local to this test, so the published pointers are cleared before it is
    // destroyed.
    vorn::platform::setHostMainWindow(nullptr, nullptr);
    resetChannels(); // before the recording messenger goes
}

TEST_F(ChannelTest, TheWindowIsFixedInSizeAndCarriesTheVersionedTitle)
{
    vorn::platform::PluginRegistry registry(vorn::platform::hostMessenger());
    FakeApplication app;
    MainFlutterWindow window;
    // Starts far off the screen and with the wrong size, so that the checks below can pass only if
    // awakeFromNib corrected both.
    window.setGeometry(-4000, -4000, 300, 300);
    window.awakeFromNib(registry, app);

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The width is 550; the height follows the table above, at most 800 and otherwise the
    // available height less 16.
    const QSize expected(550, static_cast<int>(fixedContentHeight(available.height())));
    EXPECT_EQ(window.size(), expected);
    // Minimum and maximum both equal to the size are what keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), expected);
    EXPECT_EQ(window.maximumSize(), expected);
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(available.intersects(window.frameGeometry())); // brought back onto the screen
    const auto &info = vorn::platform::Bundle::main().infoDictionary();
    // The expected title is computed from the running bundle's own keys, so the test does not
    // depend on their values.
    EXPECT_EQ(window.windowTitle().toStdString(), versionedTitle(nullptr, info));
    EXPECT_EQ(window.engineView()->palette().color(QPalette::Window), QColor::fromRgbF(0.961f, 0.961f, 0.969f, 1.0f));
    vorn::platform::setHostMainWindow(nullptr, nullptr);
}

TEST_F(ChannelTest, RequestQuitReachesTheUiCodeOnceItsHandlerIsInstalled)
{
    FakeApplication app;
    AppDelegateEnvironment environment;
    // Only this hook is set, because the test uses the delegate for nothing but
    // applicationShouldTerminate.
    environment.requestQuit = DesktopLifecycleChannel::requestQuit;
    AppDelegate delegate(app, environment);
    std::vector<int> ended;
    // Collects the exit code where the process would otherwise end, so the test can check that
    // nothing ended it.
    DesktopLifecycleChannel::setProcessEnd([&](int code) { ended.push_back(code); });

    // Requests before the channel and before the UI code's handler are kept.
    EXPECT_EQ(delegate.applicationShouldTerminate(), TerminateReply::cancel);
    queue->runPending();
    DesktopLifecycleChannel::registerWith(vorn::platform::hostMessenger(), app);
    queue->advance(3s);
    // The earlier request is still waiting, so this one merges with it. The single call counted
    // below proves it.
    EXPECT_EQ(delegate.applicationShouldTerminate(), TerminateReply::cancel); // adds nothing
    queue->advance(1s);

    vorn::platform::ScriptedChannel lifecycleUi(kDesktopLifecycleChannelName, vorn::platform::uiMessenger());
    lifecycleUi.setDefaultAnswer(vorn::platform::ScriptedAnswer::value());
    // Installing the handler does not deliver the request by itself; the next retry does, which is
    // why the queue advances by one interval.
    EXPECT_EQ(lifecycleUi.callCount("requestQuit"), 0u);
    queue->advance(kPendingQuitRetryInterval);
    ASSERT_EQ(lifecycleUi.callCount("requestQuit"), 1u);
    EXPECT_TRUE(lifecycleUi.lastCall("requestQuit")->arguments.isNull());
    queue->advance(20s);
    // Once the UI code has answered, the retries stop.
    EXPECT_EQ(lifecycleUi.callCount("requestQuit"), 1u); // taken: not sent again
    EXPECT_TRUE(ended.empty());

    // With the handler in place a request goes out at once, never inside the request.
    EXPECT_EQ(delegate.applicationShouldTerminate(), TerminateReply::cancel);
    // The count is unchanged directly after the request, because sending waits for the next turn
    // of the queue.
    EXPECT_EQ(lifecycleUi.callCount("requestQuit"), 1u);
    queue->runPending();
    EXPECT_EQ(lifecycleUi.callCount("requestQuit"), 2u);
    EXPECT_TRUE(ended.empty());
}

TEST_F(ChannelTest, ARequestThatStartUpNeverTakesEndsTheProcessAfterTheBoundedExit)
{
    FakeApplication app;
    // The host side is registered, but no UI handler ever answers, so the request stays pending
    // until its limit.
    DesktopLifecycleChannel::registerWith(vorn::platform::hostMessenger(), app);
    std::vector<int> ended;
    DesktopLifecycleChannel::setProcessEnd([&](int code) { ended.push_back(code); });

    DesktopLifecycleChannel::requestQuit();
    queue->runPending();
    // Stops one retry interval short of the limit, where the process must still be running.
    queue->advance(kPendingQuitLimit - kPendingQuitRetryInterval);
    EXPECT_TRUE(ended.empty());
    queue->advance(kPendingQuitRetryInterval);
    // At the limit the process ends with code 0, as a normal quit would.
    EXPECT_EQ(ended, std::vector<int>{0});
    queue->advance(20s);
    EXPECT_EQ(ended, std::vector<int>{0});
    // No timer is left behind, so the exit cannot be triggered a second time.
    EXPECT_EQ(queue->pendingCount(), 0u);
}

TEST_F(ChannelTest, DockIconVisibility)
{
    FakeApplication app;
    DesktopLifecycleChannel::registerWith(vorn::platform::hostMessenger(), app);

    // The answer comes first; the policy changes in a later turn of the main queue.
    std::optional<MethodResponse> answer;
    const vorn::platform::MethodChannel ui(kDesktopLifecycleChannelName, vorn::platform::uiMessenger());
    // The callback writes to the same log as the policy setter, so the order of the answer and the
    // change can be read from one list.
    ui.invokeMethod("setDockIconVisible", stringMap({{"visible", false}}), [&](const MethodResponse &response) {
        answer = response;
        app.log.push_back("answered");
    });
    ASSERT_TRUE(queue->runUntil([&] { return answer.has_value(); }));
    queue->runPending();
    EXPECT_TRUE(answer->isSuccess());
    EXPECT_TRUE(answer->value().isNull());
    EXPECT_EQ(app.log, (Log{"answered", "policy.accessory"}));
    app.log.clear();

    EXPECT_TRUE(call(kDesktopLifecycleChannelName, "setDockIconVisible", stringMap({{"visible", false}})).isSuccess());
    queue->runPending();
    // Nothing is logged, so the setter was not called with the value already in force.
    EXPECT_TRUE(app.log.empty()); // already accessory: nothing to change, no activation
    EXPECT_TRUE(call(kDesktopLifecycleChannelName, "setDockIconVisible", stringMap({{"visible", true}})).isSuccess());
    queue->runPending();
    EXPECT_EQ(app.log, (Log{"policy.regular", "activate"}));
    app.log.clear();
    EXPECT_TRUE(call(kDesktopLifecycleChannelName, "setDockIconVisible", stringMap({{"visible", true}})).isSuccess());
    queue->runPending();
    EXPECT_EQ(app.log, (Log{"activate"})); // activated also when already regular

    // A string, a number, a missing key, a bare boolean and no arguments are all refused: the
    // method wants a map with a real boolean under "visible" and converts nothing.
    for (const EncodableValue &arguments :
         {EncodableValue(stringMap({{"visible", "true"}})), EncodableValue(stringMap({{"visible", 1}})),
          EncodableValue(stringMap({})), EncodableValue(true), EncodableValue()}) {
        EXPECT_EQ(errorOf(call(kDesktopLifecycleChannelName, "setDockIconVisible", arguments)),
                  "invalid_arguments: visible 不能为空")
            << toDebugString(arguments);
    }
    // This method goes from the host to the UI code. Called in the other direction it has no
    // handler.
    EXPECT_TRUE(call(kDesktopLifecycleChannelName, "requestQuit").isNotImplemented());
}

// ---- termination requests --------------------------------------------------------

TEST(TerminationRouter, SignalsAndQuitEventsBecomeOneRequestEachAndNeverEndTheProcess)
{
    int requests = 0;
    {
        // The inner scope ends the router, and then the window it was given, before the signal's
        // action is read below.
        QWidget window;
        TerminationRouter router([&] { ++requests; }, &window);
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
            // Comparing with the count before each signal shows that one signal makes exactly one
            // request.
            const int before = requests;
            ::raise(number);
            // The request arrives through the event loop, not inside raise, so events are
            // processed until the count changes. The limit of 200 turns makes a lost signal fail
            // the test instead of hanging it.
            for (int turn = 0; turn < 200 && requests == before; ++turn)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            EXPECT_EQ(requests, before + 1) << "signal " << number;
        }
        QEvent quit(QEvent::Quit);
        // sendEvent delivers directly, so no loop is needed here. Three signals and this event
        // make 4, and the shortcut below makes 5.
        EXPECT_TRUE(QCoreApplication::sendEvent(QCoreApplication::instance(), &quit));
        EXPECT_EQ(requests, 4);
        // The quit shortcut.
        ASSERT_EQ(window.actions().size(), 1);
        EXPECT_EQ(window.actions().front()->shortcut(), QKeySequence(QKeySequence::Quit));
        window.actions().front()->trigger();
        EXPECT_EQ(requests, 5);
    }
    // After the router is gone the signals have their default action again.
    struct sigaction current = {};
    ::sigaction(SIGTERM, nullptr, &current);
    // sigaction with a null new action only reads the current one, so the check itself does not
    // change how the signal is handled.
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SpellCheckDisabler, TextInputsLoseSubstitutionOnFocus)
{
    QLineEdit line;
    QTextEdit text;
    QWidget other;
    TextInputSpellCheckDisabler::disable(&line);
    TextInputSpellCheckDisabler::disable(&text);
    // A widget that takes no text is left as it is, and a null pointer is accepted as well.
    TextInputSpellCheckDisabler::disable(&other);
    TextInputSpellCheckDisabler::disable(nullptr);
    EXPECT_TRUE(line.inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    EXPECT_TRUE(text.inputMethodHints().testFlag(Qt::ImhNoAutoUppercase));
    // Automatic formatting exists on QTextEdit but not on QLineEdit, so it is checked for the text
    // edit alone.
    EXPECT_EQ(text.autoFormatting(), QTextEdit::AutoNone);
    EXPECT_FALSE(other.inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
}

TEST(SpellCheckDisabler, ARealFocusChangeTurnsTheFeaturesOff)
{
    // The shared object must exist before the focus moves; this test never calls disable itself.
    TextInputSpellCheckDisabler::shared();
    QWidget window;
    // Both inputs are children of the window, which deletes them.
    auto *line = new QLineEdit(&window);
    auto *text = new QTextEdit(&window);
    text->move(0, 40);
    // The hint must be absent at first, or the checks after the focus change would prove nothing.
    ASSERT_FALSE(line->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    ASSERT_FALSE(text->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    window.show();
    QApplication::setActiveWindow(&window);
    // The window becoming active gives the first input the focus; then the second takes it.
    for (QWidget *input : std::initializer_list<QWidget *>{line, text}) {
        input->setFocus(Qt::OtherFocusReason);
        // Focus arrives with the window system's events, so the loop waits for it, for at most
        // 1000 turns. The assertion after it then tells a missing focus from a missing hint.
        for (int turn = 0; turn < 1000 && QApplication::focusWidget() != input; ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_EQ(QApplication::focusWidget(), input);
        EXPECT_TRUE(input->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
        EXPECT_TRUE(input->inputMethodHints().testFlag(Qt::ImhNoAutoUppercase));
    }
}

} // namespace
