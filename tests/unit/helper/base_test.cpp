/*
 * Exercises the helper's building blocks: message formatting and errors, stopping, timers,
 * threads, signals, logging and runs of external tools. The threaded tests fix the order of events
 * with promises and gates, and poll with waitUntil where a state change gives no event to wait
 * for. Upper time bounds are kept wide so that a slow machine does not fail them. The log level
 * and the tool deadline are shared by the whole process, so a test that changes one sets it back
 * before it ends.
 */
#include "helper/base/error.h"
#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/signal_hub.h"
#include "helper/base/stop_signal.h"
#include "helper/base/thread_group.h"
#include "helper/base/ticker.h"
#include "helper/base/timer.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "platform/debug_log.h"
#include "tests/support/wait_until.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <thread>

using namespace vorn::helper;
using namespace std::chrono_literals;

// A mismatch between text and arguments must never throw or lose the message: a missing argument
// leaves a visible marker, and a verb that is not supported stays in the text as written.
TEST(HelperFormat, VerbsPrintAsTheMessagesExpect)
{
    const std::vector<std::string> services = {"Wi-Fi", "USB 10/100/1000 LAN"};
    EXPECT_EQ(format("Found %d network services: %v", 2, services),
              "Found 2 network services: [Wi-Fi USB 10/100/1000 LAN]");
    // An empty list still prints its brackets, so the message shows that there was a list.
    EXPECT_EQ(format("%v", std::vector<std::string>{}), "[]");
    EXPECT_EQ(format("Skipping %s (device=%q)", "Bluetooth PAN", ""), "Skipping Bluetooth PAN (device=\"\")");
    EXPECT_EQ(format("100%% of %s", "it"), "100% of it");
    EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
    EXPECT_EQ(format("%x stays", 1), "%x stays");
    EXPECT_EQ(format("pid=%d port=%d", 42, 7897u), "pid=42 port=7897");
}

TEST(HelperFormat, QuoteEscapesLikeTheQVerb)
{
    // Control characters without a short escape become \x and two hex digits, and valid UTF-8
    // passes through unchanged. In the last row 0xff can never occur in UTF-8 and 0xc3 opens a
    // two-byte character that never ends, so both are escaped byte by byte. The row with the NUL
    // gives the length 5, as the text would otherwise end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en0", "\"en0\""},
        {"a \"b\" \\c", R"("a \"b\" \\c")"},
        {"line\nend\ttab\r", R"("line\nend\ttab\r")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x7f", R"("\x7f")"},
        {"沃恩", "\"沃恩\""},
        {"bad\xff\xc3", R"("bad\xff\xc3")"},
    };
    for (const auto &[text, quoted] : cases)
        EXPECT_EQ(quote(text), quoted) << text;
}

// %w puts the inner error's text into the message and also keeps the error as the cause, so
// callers can look for it without searching the text.
TEST(HelperError, WrapKeepsTheCauseAndItsText)
{
    const Error file = pathError("remove", "/Library/LaunchDaemons/x.plist", ENOENT);
    EXPECT_EQ(file.text(), "remove /Library/LaunchDaemons/x.plist: no such file or directory");
    const Error wrapped = errorf("uninstall failed: %w", file);
    EXPECT_EQ(wrapped.text(), "uninstall failed: remove /Library/LaunchDaemons/x.plist: no such file or directory");
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->text(), file.text());
    // There are two levels here, outer and uninstall: wraps has to look past the direct cause, and
    // root has to follow the chain to its end.
    EXPECT_TRUE(errorf("outer: %w", wrapped).wraps(file.text()));
    EXPECT_EQ(errorf("outer: %w", wrapped).root().text(), file.text());
    // %v prints the text without keeping a cause.
    EXPECT_EQ(errorf("logged: %v", file).cause(), nullptr);
    const Result<int> failed(Error("nope"));
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(Result<int>(7).value(), 7);
}

TEST(HelperStopSignal, ClosesOnceWakesWaitersAndPolls)
{
    StopSignal stop;
    // The descriptor lets a poll loop wait for the stop together with its sockets. A time-out of 0
    // only looks at the state and does not wait.
    pollfd before{stop.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&before, 1, 0), 0);
    EXPECT_FALSE(stop.waitFor(1ms));
    // Nothing guarantees that this thread already waits when close runs below; wait has to return
    // in either order.
    auto waiter = std::async(std::launch::async, [&] {
        stop.wait();
        return true;
    });
    // Only the call that really closes gets true, so one of several callers can tell that it was
    // the first.
    EXPECT_TRUE(stop.close());
    EXPECT_FALSE(stop.close());
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(stop.closed());
    pollfd after{stop.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&after, 1, 0), 1);
    EXPECT_EQ(::poll(&after, 1, 0), 1); // stays readable
}

TEST(HelperTimer, FiresOnceAndRestartReplacesThePendingCallback)
{
    std::promise<int> fired;
    OneShotTimer timer;
    // If the second start left this callback in place, it would stay due in an hour; the value 2
    // shows which one ran.
    timer.start(1h, [&] { fired.set_value(1); });
    timer.start(5ms, [&] { fired.set_value(2); });
    EXPECT_EQ(fired.get_future().get(), 2);
    // The promise is fulfilled inside the callback, so the timer may still count as pending for a
    // moment after get returns.
    EXPECT_TRUE(vorn::test::waitUntil([&] { return !timer.pending(); }));
    // The callback has already run, so there is nothing left to cancel.
    EXPECT_FALSE(timer.stop());

    std::atomic<int> count{0};
    timer.start(1h, [&] { ++count; });
    EXPECT_TRUE(timer.stop());
    EXPECT_EQ(count, 0);
}

TEST(HelperTimer, StopDoesNotWaitForARunningCallbackWhichStaysPendingUntilItReturns)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future();
    OneShotTimer timer; // destroyed first: it waits for the callback that uses the promises
    timer.start(0ms, [&] {
        entered.set_value();
        released.wait();
    });
    // Without this wait stop could come before the callback has begun, cancel it and return true.
    entered.get_future().wait();
    // The callback still runs; stop must return at once and report nothing
    // cancelled, and the timer counts as pending until the callback is done.
    EXPECT_FALSE(timer.stop());
    EXPECT_TRUE(timer.pending());
    // This has to come before the end of the test: the timer's destructor waits for the callback,
    // and the callback waits for this promise.
    release.set_value();
    EXPECT_TRUE(vorn::test::waitUntil([&] { return !timer.pending(); }));
}

TEST(HelperTicker, NextTickDropsTheTicksMissedWhileBusy)
{
    using namespace std::chrono;
    // Any fixed point will do, since the function only calculates and never reads the clock.
    const steady_clock::time_point due{seconds(100)};
    struct Case {
        milliseconds late;
        milliseconds next; // after `due`
    };
    // With a period of 20 ms, being 110 ms late means the ticks at 20, 40, 60, 80 and 100 have
    // passed, so the next is at 120. Being exactly 20 ms late already gives 40: a tick due right
    // now counts as missed.
    const Case cases[] = {{0ms, 20ms}, {5ms, 20ms}, {19ms, 20ms}, {20ms, 40ms}, {110ms, 120ms}, {119ms, 120ms}};
    for (const auto &c : cases)
        EXPECT_EQ(nextTickAfter(due, due + c.late, 20ms) - due, c.next) << c.late.count();
}

TEST(HelperTicker, SkipsTicksMissedWhileBusy)
{
    StopSignal stop;
    Ticker ticker(20ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ticker.wait(stop));
    // The start is read just after the ticker was made, so the first tick may come slightly less
    // than 20 ms after it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
    std::this_thread::sleep_for(110ms); // five ticks missed
    const auto busyEnd = std::chrono::steady_clock::now();
    // One tick at once (when it comes is NextTickDropsTheTicksMissedWhileBusy's
    // matter, checked there without the clock), then back on the period: the
    // missed ticks do not come as a burst.
    ASSERT_TRUE(ticker.wait(stop));
    int ticks = 0;
    // The time is checked before each wait, so the last counted tick may fall after the 30 ms
    // window.
    while (std::chrono::steady_clock::now() - busyEnd < 30ms && ticker.wait(stop))
        ++ticks;
    EXPECT_LE(ticks, 3); // made up, the five missed ones would come at once
    stop.close();
    // A closed stop signal ends the wait with false, which is how a ticking loop learns that it
    // must leave.
    EXPECT_FALSE(ticker.wait(stop));
}

TEST(HelperThreadGroup, WaitsForEveryThreadAlsoLateOnes)
{
    ThreadGroup group;
    std::atomic<int> done{0};
    // The gate holds the three threads back until the first waitFor has timed out, so that check
    // does not depend on scheduling.
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    for (int i = 0; i < 3; ++i)
        group.spawn([&, opened] {
            opened.wait();
            // Spawned while its parent is still running, so the group is never empty in between.
            // Three outer and three inner threads make the six counted below.
            group.spawn([&] { ++done; });
            ++done;
        });
    EXPECT_FALSE(group.waitFor(5ms));
    gate.set_value();
    EXPECT_TRUE(group.waitFor(vorn::test::kStateDeadline));
    EXPECT_EQ(done, 6);
    EXPECT_EQ(group.running(), 0u);
}

TEST(HelperSignalHub, EverySubscriberGetsItsSignalsAndDefaultComesBack)
{
    {
        SignalSubscription first{SIGUSR1, SIGHUP};
        // Both subscribe to SIGUSR1 but only the first to SIGHUP, so one signal must reach two
        // receivers and the other just one.
        SignalSubscription second{SIGUSR1};
        ASSERT_EQ(::raise(SIGUSR1), 0);
        EXPECT_EQ(first.waitFor(vorn::test::kStateDeadline), SIGUSR1);
        EXPECT_EQ(second.waitFor(vorn::test::kStateDeadline), SIGUSR1);
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_EQ(first.waitFor(vorn::test::kStateDeadline), SIGHUP);
        // Here the time-out is the expected result, so it is short.
        EXPECT_EQ(second.waitFor(20ms), std::nullopt);

        StopSignal stop;
        stop.close();
        EXPECT_EQ(first.wait(&stop), std::nullopt);
    }
    // Both subscriptions went out of scope with the block above; only then may the default action
    // be in place again.
    struct sigaction current {};
    ::sigaction(SIGHUP, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    EXPECT_EQ(signalText(SIGTERM), "terminated");
    EXPECT_EQ(signalText(SIGINT), "interrupt");
    EXPECT_EQ(signalText(SIGHUP), "hangup");
}

TEST(HelperLog, LinesCarryDateAndTimeAndNothingAtSilent)
{
    vorn::platform::DebugCapture capture;
    setLogLevel(LogLevel::Silent);
    logf("[socks5] killing pid=%d occupying port %d", 9, 7897);
    logDebugf("Found %d network services: %v", 0, std::vector<std::string>{});
    EXPECT_TRUE(capture.lines().empty());

    setLogLevel(LogLevel::Info);
    logf("[socks5] killing pid=%d occupying port %d", 9, 7897);
    logDebugf("hidden at info");
    setLogLevel(LogLevel::Debug);
    logDebugf("Found %d network services: %v", 1, std::vector<std::string>{"Wi-Fi"});
    // Silent again before the captured lines are checked, so a failed assertion below cannot leave
    // logging on for later tests.
    setLogLevel(LogLevel::Silent);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    // The stamp takes 20 characters: 10 for the date, a blank, 8 for the time and another blank.
    EXPECT_EQ(lines[0].substr(20), "[socks5] killing pid=9 occupying port 7897");
    EXPECT_EQ(lines[1].substr(20), "Found 1 network services: [Wi-Fi]");
}

TEST(HelperLog, FatalLineFormat)
{
    // The seconds are padded to four digits but never cut, as 123456 shows.
    EXPECT_EQ(fatalLine(0s, "服务未运行"), "FATAL[0000] 服务未运行");
    EXPECT_EQ(fatalLine(42s, "x"), "FATAL[0042] x");
    EXPECT_EQ(fatalLine(123456s, "x"), "FATAL[123456] x");
    // While this object lives, fatalf throws FatalCalled, so the test can read the message and go
    // on.
    FatalCapture capture;
    try {
        fatalf("start failed: %w", Error("boom"));
        FAIL() << "fatal returned";
    } catch (const FatalCalled &called) {
        EXPECT_EQ(called.message, "start failed: boom");
    }
}

TEST(HelperTools, ARunPastItsTimeOutIsKilledWithWhatItStartedAndLogged)
{
    Timings timings;
    // Short enough for a quick test, yet long enough for the shell to print the process id that is
    // read below.
    timings.otherToolTimeout = 300ms;
    ScopedHelperTimings shrunk(timings);
    vorn::platform::DebugCapture log;
    setLogLevel(LogLevel::Info);
    const auto started = std::chrono::steady_clock::now();
    // The shell starts a sleep of its own and waits for it.
    const auto run = runTool("sh", {"-c", "sleep 30 & echo $!; wait"});
    const auto took = std::chrono::steady_clock::now() - started;
    setLogLevel(LogLevel::Silent);
    // The sleep would take 30 s, so anything under 10 s proves that the run was cut short, with
    // room for a slow machine.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(run.timedOut);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->text(), "timed out after 300 ms");
    EXPECT_TRUE(log.contains("sh [-c sleep 30 & echo $!; wait] timed out after 300 ms; killed"));
    // The sleep went with the shell's process group (a zombie no parent has reaped yet counts as gone).
    const int sleeper = std::stoi(run.output);
    EXPECT_TRUE(vorn::test::waitUntil(
        [&] {
            // The file disappears once the process is gone, and getline then leaves the text
            // empty.
            std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The state letter follows the command name, which stands in parentheses and may hold
            // blanks or parentheses itself, so the search is for the last ")". In "812 (sleep) Z
            // 1" two characters further on is the Z.
            return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
        },
        vorn::test::kStateDeadline, 10ms))
        << "the sleep the shell started is still running";
}

TEST(HelperTools, EachToolHasItsOwnTimeOutAndAStopDeadlineEndsThemAll)
{
    EXPECT_EQ(toolTimeout("scutil"), helperTimings().scutilTimeout);
    // A full path is reduced to the tool's name before the lookup; names without a time-out of
    // their own share the general one.
    EXPECT_EQ(toolTimeout("/usr/sbin/networksetup"), helperTimings().networksetupTimeout);
    EXPECT_EQ(toolTimeout("/sbin/route"), helperTimings().routeToolTimeout);
    EXPECT_EQ(toolTimeout("launchctl"), helperTimings().otherToolTimeout);

    // One deadline covers all runs from here on, whatever time-out each tool has, so a stopping
    // helper does not wait for one tool after another.
    limitToolRunsFor(200ms);
    const auto started = std::chrono::steady_clock::now();
    const auto cut = runTool("sleep", {"30"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(cut.timedOut);
    // The deadline passed during the sleep, so this tool is not even started and the error says
    // why.
    const auto refused = runTool("true", {});
    // Cleared before the assertions, because a failed one would leave the test and every later run
    // in this process would be refused.
    clearToolRunDeadline();
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->text(), "true not run: the helper is stopping");
    EXPECT_TRUE(runTool("true", {}).ok());
}
