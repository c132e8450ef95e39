// The helper's system proxy on the simulated Mac (the stand-in networksetup run
// by name): the command order within each service, the preferences after apply
// and clear; the watcher of the preferences file with real files; and the
// shutdown handler during an apply in progress.
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/proxy/proxy_common.h"
#include "helper/proxy/proxy_watch.h"
#include "platform/debug_log.h"
#include "platform/process_runner.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::ReconcileOutcome;
using platform::Json;
using Clock = std::chrono::steady_clock;

constexpr const char *kPort = "7897";
constexpr int kPortNumber = 7897;

class HelperProxySim : public SimMacTest {
protected:
    void SetUp() override
    {
        SimMacTest::SetUp();
        helper::resetSystemProxyForTests();
        helper::installHelperSearchPath();
    }
    void TearDown() override
    {
        helper::resetSystemProxyForTests();
        SimMacTest::TearDown();
    }

    bool anyServicePointsAtOurPort() const { return sim->anyLocalProxyOn(7897); }
};

} // namespace

TEST_F(HelperProxySim, ApplyAndClearWithTheExactOrderWithinEachService)
{
    ASSERT_FALSE(helper::setProxy(kPortNumber));
    const std::vector<std::string> physical = {"Wi-Fi", "USB 10/100/1000 LAN", "Bluetooth PAN", "Thunderbolt Bridge"};
    std::map<std::string, std::vector<std::vector<std::string>>> byService;
    for (const auto &entry : sim->journal("networksetup")) {
        if (entry.argv.size() >= 2 && entry.argv[0].rfind("-set", 0) == 0)
            byService[entry.argv[1]].push_back(entry.argv);
    }
    const auto bypass = helper::bypassDomainArguments();
    for (const auto &service : physical) {
        std::vector<std::string> bypassCall = {"-setproxybypassdomains", service};
        bypassCall.insert(bypassCall.end(), bypass.begin(), bypass.end());
        EXPECT_EQ(byService[service], (std::vector<std::vector<std::string>>{
                                          {"-setwebproxy", service, "127.0.0.1", kPort},
                                          {"-setsecurewebproxy", service, "127.0.0.1", kPort},
                                          {"-setsocksfirewallproxy", service, "127.0.0.1", kPort},
                                          {"-setwebproxystate", service, "on"},
                                          {"-setsecurewebproxystate", service, "on"},
                                          {"-setsocksfirewallproxystate", service, "on"},
                                          bypassCall,
                                      }))
            << service;
        const auto set = sim->proxies(service);
        EXPECT_EQ(set.value("SOCKSEnable", 0), 1);
        EXPECT_EQ(set.value("SOCKSProxy", ""), "127.0.0.1");
        EXPECT_EQ(set["ExceptionsList"], Json(bypass)) << service;
    }
    EXPECT_TRUE(helper::systemProxyConfiguredCorrectly(kPortNumber));
    EXPECT_TRUE(helper::systemProxyIsOurs(kPortNumber));

    ASSERT_FALSE(helper::clearProxy(kPortNumber));
    for (const auto &service : physical) {
        const auto set = sim->proxies(service);
        for (const char *kind : {"HTTP", "HTTPS", "SOCKS"})
            EXPECT_EQ(set.value(std::string(kind) + "Enable", -1), 0) << service << kind;
        EXPECT_EQ(set.value("HTTPProxy", ""), "127.0.0.1");
        EXPECT_EQ(set["ExceptionsList"].size(), 21u);
    }
    EXPECT_FALSE(helper::systemProxyIsOurs(kPortNumber));
    EXPECT_FALSE(anyServicePointsAtOurPort());
}

namespace {

// The supervisor as the watcher sees it: its wish, the listener, and the runs
// it would start (a clear run really clears, as the supervisor's would).
class FakeSupervision : public helper::ProxySupervision {
public:
    std::atomic<bool> proxyActive{false};
    std::atomic<bool> wanted{true};

    bool proxyActiveUnderStateLock() override { return proxyActive; }
    bool proxyWanted() override { return wanted; }
    void startSystemProxyRun(bool enable, bool clearKnownOurs) override
    {
        runs.spawn([this, enable, clearKnownOurs] {
            if (!enable && !clearKnownOurs && helper::systemProxyIsOurs(kPortNumber))
                helper::clearProxy(kPortNumber);
            std::lock_guard lock(_mutex);
            started.push_back(enable);
        });
    }
    std::vector<bool> started;
    helper::ThreadGroup runs;

    void note(ReconcileOutcome outcome)
    {
        {
            std::lock_guard lock(_mutex);
            outcomes.push_back({outcome, Clock::now()});
        }
        _changed.notify_all();
    }
    size_t outcomeCount()
    {
        std::lock_guard lock(_mutex);
        return outcomes.size();
    }
    bool waitForOutcomes(size_t count, std::chrono::milliseconds limit = kStateDeadline)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return outcomes.size() >= count; });
    }
    std::pair<ReconcileOutcome, Clock::time_point> outcome(size_t index)
    {
        std::lock_guard lock(_mutex);
        return outcomes.at(index);
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::pair<ReconcileOutcome, Clock::time_point>> outcomes;
};

class HelperProxyWatch : public HelperProxySim {
protected:
    void start(const fs::path &file = {})
    {
        helper::SystemProxyWatcherOptions options;
        options.file = file;
        options.onReconcile = [this](ReconcileOutcome outcome) { supervision.note(outcome); };
        options.onWatching = [this] { ++watches; };
        const int before = watches;
        helper::startSystemProxyWatcher(stop, supervision, watcher, options);
        if (file.empty()) {
            ASSERT_TRUE(waitUntil([&] { return watches > before; })) << "the watch never started";
        }
    }
    void TearDown() override
    {
        stop->close();
        watcher.wait();
        supervision.runs.wait();
        HelperProxySim::TearDown();
    }

    // A change of the preferences as the store makes it: a new file renamed over the old one.
    void touchPreferences()
    {
        sim->store().update([](platform::NetworkConfig &) {});
    }

    FakeSupervision supervision;
    helper::StopSignalPtr stop = helper::makeStopSignal();
    helper::ThreadGroup watcher;
    std::atomic<int> watches{0};
};

} // namespace

TEST_F(HelperProxyWatch, AReplacementByRenameIsWatchedAgainAtOnce)
{
    start();
    for (size_t round = 1; round <= 3; ++round) {
        touchPreferences();
        ASSERT_TRUE(supervision.waitForOutcomes(round)) << "no reconcile after replacement " << round;
    }
    EXPECT_EQ(supervision.outcome(2).first, ReconcileOutcome::Clear);
}

TEST_F(HelperProxyWatch, ABurstOfChangesGivesOneReconcileAfterTheLast)
{
    start();
    const auto debounce = helper::helperTimings().systemProxyWatchDebounce;
    // Five writes in place within 300 ms; each restarts the debounce. (A
    // replacement ends the watch, and a change made before the new watch is in
    // place restarts nothing: the reconcile that the replacement started still
    // reads the settings as they are then.)
    const auto file = sim->path(platform::kNetworkPreferencesPath);
    const auto text = readFile(file);
    Clock::time_point lastChange;
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(20ms);
        // The reconcile comes a debounce after the last event, which follows the start of the last change.
        lastChange = Clock::now();
        std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    }
    ASSERT_TRUE(supervision.waitForOutcomes(1));
    EXPECT_GE(supervision.outcome(0).second - lastChange, debounce);
    // A later change gives the second reconcile; the burst gave no other.
    touchPreferences();
    ASSERT_TRUE(supervision.waitForOutcomes(2));
    EXPECT_EQ(supervision.outcomeCount(), 2u);
}

TEST_F(HelperProxyWatch, AChangeDuringTheHoldIsIgnoredAndOneAfterItIsReconciled)
{
    supervision.proxyActive = true;
    start();
    helper::markSystemProxyApplying();
    touchPreferences();
    ASSERT_TRUE(supervision.waitForOutcomes(1));
    EXPECT_EQ(supervision.outcome(0).first, ReconcileOutcome::OwnChange);
    helper::clearSystemProxyApplyingSoon();
    ASSERT_TRUE(waitUntil([] { return !helper::systemProxyApplying(); }));
    touchPreferences();
    ASSERT_TRUE(supervision.waitForOutcomes(2));
    EXPECT_EQ(supervision.outcome(1).first, ReconcileOutcome::Apply);

    // Active, but the latest decision no longer wants it (the listener is not
    // the product's, or the marker forbids it): nothing.
    supervision.wanted = false;
    touchPreferences();
    ASSERT_TRUE(supervision.waitForOutcomes(3));
    EXPECT_EQ(supervision.outcome(2).first, ReconcileOutcome::Nothing);
}

TEST_F(HelperProxyWatch, AProxyToOurEndpointIsRemovedWhileNotWanted)
{
    start();
    // The desktop program sets the web proxy to the local endpoint.
    const auto set = Clock::now();
    ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", kPort}).exitStatus, 0);
    ASSERT_TRUE(waitUntil([&] { return sim->proxies("Wi-Fi").value("HTTPEnable", 1) == 0; }));
    EXPECT_GE(Clock::now() - set, helper::helperTimings().systemProxyWatchDebounce);
    EXPECT_FALSE(anyServicePointsAtOurPort());
    // Another proxy is left alone: the reconcile after its change clears nothing.
    // (The change may fall between two watches, when the clear's own change has
    // just ended one; the reconcile that this one started then comes after it.)
    const auto changed = Clock::now();
    ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "proxy.example", "3128"}).exitStatus, 0);
    ASSERT_TRUE(waitUntil([&] {
        const auto count = supervision.outcomeCount();
        return count > 0 && supervision.outcome(count - 1).second > changed;
    }));
    supervision.runs.wait();
    EXPECT_EQ(sim->proxies("Wi-Fi").value("HTTPEnable", 0), 1);
}

TEST_F(HelperProxyWatch, StopEndsTheWatcherWhileWatchingAndWhileWaitingToRetry)
{
    start();
    touchPreferences();
    ASSERT_TRUE(supervision.waitForOutcomes(1));
    stop->close();
    watcher.wait();

    // A missing file: the watch fails and waits to retry; stop ends that wait.
    helper::Timings timings;
    timings.systemProxyWatchRetry = std::chrono::hours(1);
    helper::ScopedHelperTimings longRetry(timings);
    stop = helper::makeStopSignal();
    platform::DebugCapture log;
    helper::setLogLevel(helper::LogLevel::Info);
    start(sim->root() / "no such preferences.plist");
    ASSERT_TRUE(waitUntil([&] { return log.contains("[proxy] network prefs watch failed: "); }));
    helper::setLogLevel(helper::LogLevel::Silent);
    EXPECT_TRUE(log.contains("; retrying"));
    stop->close();
    watcher.wait();
}

TEST_F(HelperProxySim, ShutdownDuringAnApplyLeavesNoServicePointingAtThePort)
{
    // The apply is held in the middle (Wi-Fi's secure-web proxy waits for the
    // test) while the shutdown comes: released once the shutdown has begun, or
    // only after the clean-up, which waits a bounded time for the apply.
    for (const bool releaseAfterCleanup : {false, true}) {
        SCOPED_TRACE(releaseAfterCleanup ? "held past the clean-up" : "released during the clean-up's wait");
        helper::resetSystemProxyForTests();
        helper::Timings timings;
        timings.shutdownApplyWait = releaseAfterCleanup ? 50ms : std::chrono::milliseconds(std::chrono::minutes(1));
        helper::ScopedHelperTimings shortWait(timings);
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool release = false;
        helper::ScopedToolRunner runner([&](const helper::ToolRequest &request) {
            if (request.arguments.size() > 1 && request.arguments[0] == "-setsecurewebproxy" &&
                request.arguments[1] == "Wi-Fi") {
                std::unique_lock lock(mutex);
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            }
            platform::ProcessOptions options;
            options.searchPath = helper::helperSearchPath();
            const auto result = platform::runProcess(request.program, request.arguments, options);
            return helper::fakeToolRun(result.exitStatus, result.output);
        });
        const auto releaseApply = [&] {
            {
                std::lock_guard lock(mutex);
                release = true;
            }
            changed.notify_all();
        };
        std::atomic<int> exitSignal{0};
        std::thread apply([] { helper::setProxy(kPortNumber); });
        bool ok = false;
        {
            std::unique_lock lock(mutex);
            ok = changed.wait_for(lock, 60s, [&] { return held; });
        }
        if (ok) {
            EXPECT_TRUE(helper::gracefulShutdownInstalled());
            helper::setShutdownExitHook([&](int signalNumber) { exitSignal = signalNumber; });
            ::raise(SIGHUP);
            ok = waitUntil([] { return helper::systemProxyShuttingDown(); });
            if (releaseAfterCleanup)
                ok = ok && waitUntil([&] { return exitSignal != 0; });
        }
        releaseApply();
        apply.join();
        ASSERT_TRUE(ok) << "the apply was not held or the shutdown did not come";
        ASSERT_TRUE(waitUntil([&] { return exitSignal != 0; }));
        EXPECT_EQ(exitSignal, SIGHUP);
        EXPECT_FALSE(anyServicePointsAtOurPort());
        // Later applies do nothing.
        EXPECT_FALSE(helper::setProxy(kPortNumber));
        EXPECT_FALSE(anyServicePointsAtOurPort());
    }
}

} // namespace vorn::test
