// A newcomer's first run of the demo: a fresh clone of this repository (git
// clone, nothing prepared by hand) runs `scripts/run --netns` with no display,
// so that the script starts its own virtual display; a person's clicks sign in,
// turn TUN mode on in the settings and connect, and a plain request in the
// client namespace is counted at the node. Ctrl+C in the terminal (SIGINT to the
// script's whole process group) ends the app the orderly way and then the
// script: every service's proxy is off, nothing of the run keeps running, and
// the clone is as git gave it. A plain `scripts/run` in the same clone
// afterwards starts in a world of its own (TUN mode off, no remembered session),
// connects in system-proxy mode and ends on Ctrl+C the same way.
//
// The clone's commits are the source tree's (HEAD): changes not committed are
// not in it. It builds the demo's programs in its own build tree, through the
// compiler cache that the suite's own build filled.
#include "platform/process_runner.h"
#include "tests/netns/system/system_bed.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

using namespace vorn::test;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char *kRemote = "http://203.0.113.80:8787";

// The conditions here run programs or read files: asked every 200 ms.
bool eventually(const std::function<bool()> &condition, milliseconds limit = kStateDeadline)
{
    return waitUntil(condition, limit, milliseconds(200));
}

// One run of a script as a person starts it from a terminal: its own process
// group, standard input closed, what it prints in a log file; the test's own
// variables left out.
class ScriptRun {
public:
    ScriptRun(const fs::path &folder, const std::vector<std::string> &command,
              const std::map<std::string, std::string> &extra, fs::path log)
        : _log(std::move(log))
    {
        _pid = spawnWithLog(
            command,
            [](const std::string &name) {
                return name.starts_with("VORN_") || name == "QT_QPA_PLATFORM" || name == "DISPLAY" ||
                       name == "DBUS_SESSION_BUS_ADDRESS";
            },
            extra, _log, folder, true);
    }

    ~ScriptRun()
    {
        if (_pid <= 0 || exited())
            return;
        // The script's clean-up ends what it started.
        ::kill(_pid, SIGTERM);
        if (!waitExit(seconds(30))) {
            ::kill(-_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    ScriptRun(const ScriptRun &) = delete;
    ScriptRun &operator=(const ScriptRun &) = delete;

    bool started() const { return _pid > 0; }
    std::string log() const { return readFile(_log); }
    // Ctrl+C in the terminal: SIGINT to the whole foreground process group.
    void interrupt() const { ::kill(-_pid, SIGINT); }

    bool exited()
    {
        if (_status)
            return true;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) != _pid)
            return false;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // The exit status, or nothing when it still runs after the limit.
    std::optional<int> waitExit(milliseconds limit)
    {
        eventually([&] { return exited(); }, limit);
        return _status;
    }

private:
    fs::path _log;
    pid_t _pid = -1;
    std::optional<int> _status;
};

std::string lineValue(const std::string &log, const std::string &key)
{
    const auto at = log.find(key);
    if (at == std::string::npos)
        return {};
    const auto end = log.find('\n', at);
    return end == std::string::npos ? std::string() : log.substr(at + key.size(), end - at - key.size());
}

int64_t total(const std::map<std::string, int64_t> &counts)
{
    int64_t sum = 0;
    for (const auto &[node, count] : counts)
        sum += count;
    return sum;
}

bool namespaceExists(const std::string &name)
{
    return fs::exists(fs::path("/run/netns") / name);
}

// The display as it is, for a failure's report: an X window dump in the build tree.
std::string keepScreen(const std::string &display, const std::string &name)
{
    const fs::path file = buildDir() / "screenshots" / ("fresh_clone_" + name + ".xwd");
    fs::create_directories(file.parent_path());
    vorn::platform::ProcessOptions options;
    options.environment["DISPLAY"] = display;
    vorn::platform::runProcess("xwd", {"-root", "-silent", "-out", file.string()}, options);
    return "the display: " + file.string() + "\n";
}

std::string tail(const std::string &text, size_t characters = 4000)
{
    return text.size() > characters ? text.substr(text.size() - characters) : text;
}

// The virtual display that the script started, as it told it.
std::string scriptDisplay(const std::string &log)
{
    static const std::regex told(R"(virtual display \(Xvfb (:[0-9]+)\))");
    std::smatch match;
    return std::regex_search(log, match, told) ? match[1].str() : std::string();
}

// Ctrl+C while connected: the app ends the orderly way while what it needs still
// runs (disconnected, every service's proxy off), then the script stops the
// rest. The keyring ends with the session bus, a moment after the script.
void expectOrderlyEndOnCtrlC(ScriptRun &run, const fs::path &simRoot)
{
    ASSERT_TRUE(proxyOfOursSetIn(simRoot)) << "connected: the services point at the local proxy";
    run.interrupt();
    EXPECT_EQ(run.waitExit(kStateDeadline), std::optional<int>(130)) << tail(run.log());
    EXPECT_NE(run.log().find("run: Vorn VPN ended (status 0)"), std::string::npos) << tail(run.log());
    EXPECT_FALSE(proxyOfOursSetIn(simRoot)) << "every service's proxy is off";
    std::string left;
    EXPECT_TRUE(eventually([&] {
        left = processesOfWorld(simRoot);
        return left.empty();
    })) << "still running: "
        << left;
}

// Window points of the 550 × 800 window in English (the run's language): the
// home tab's switch, the tab bar's settings tab, the settings tab's "Advanced
// settings" row, the advanced settings page's TUN mode switch and its back
// button, the tab bar's home tab. The TUN switch sits at one of two heights:
// the English descriptions of the rows above it take two lines, or are cut to
// one; at each height nothing else can be switched in the other layout.
constexpr int kSwitch[] = {274, 147};
constexpr int kSettingsTab[] = {412, 770};
constexpr int kAdvancedRow[] = {275, 298};
constexpr int kTunSwitchX = 492, kTunSwitchY[] = {379, 420};
constexpr int kBack[] = {17, 28};
// A pushed page (it slides in from the right) covers the tab bar's left end
// with its background once it is at rest; an off switch's track, in the
// divider colour, lies right of its knob.
constexpr int kPageCorner[] = {5, 790};
constexpr int kTunSwitchTrackX = 505;

// Clicks a tab of the tab bar until it shows chosen (in the secondary colour):
// a click while the main screen still starts up can go unseen, and one more on
// a chosen tab changes nothing.
bool chooseTab(const AppWindow &window, const int (&tab)[2])
{
    return eventually([&] {
        window.click(tab[0], tab[1]);
        return window.waitForColour(tab[0], tab[1], AppWindow::Colour::secondary, seconds(3));
    });
}
constexpr int kHomeTab[] = {137, 770};

} // namespace

TEST(FreshClone, RunsTheNetnsDemoSignsInTurnsTunOnAndAPlainRequestIsCountedAtTheNode)
{
    std::string why;
    if (!NetnsBed::available(&why))
        GTEST_SKIP() << why;
    const auto started = steady_clock::now();
    TempDir dir("vorn-fresh-clone");
    const fs::path clone = dir.path() / "clone";
    const auto cloned = vorn::platform::runProcess("git", {"clone", "--quiet", sourceDir().string(), clone.string()});
    ASSERT_EQ(cloned.exitStatus, 0) << cloned.output;
    EXPECT_FALSE(fs::exists(clone / ".demo-netns")) << "no demo state comes with the repository";

    const std::string prefix = "vorn-fresh-" + std::to_string(::getpid());
    const std::string client = prefix + "-client", server = prefix + "-server";
    const std::map<std::string, std::string> environment = {
        {"VORN_DEMO_NETNS", prefix}, {"LANGUAGE", "en"}, {"VORN_BUILD_JOBS", "2"}};
    {
        ScriptRun run(clone, {"bash", "scripts/run", "--netns"}, environment, dir.path() / "run-netns.log");
        ASSERT_TRUE(run.started());
        // Installing and building first: the window comes after the demo account.
        // The demo service prints its account while the script goes on to the app.
        const auto ready = [&] {
            const std::string log = run.log();
            return log.find("demo account password: ") != std::string::npos &&
                   log.find("run: starting Vorn VPN") != std::string::npos;
        };
        ASSERT_TRUE(eventually([&] { return run.exited() || ready(); }, seconds(1500))) << tail(run.log());
        ASSERT_FALSE(run.exited()) << tail(run.log());
        const std::string log = run.log();
        const std::string email = lineValue(log, "demo account e-mail: ");
        const std::string password = lineValue(log, "demo account password: ");
        EXPECT_NE(log.find("run: building"), std::string::npos) << log;
        EXPECT_NE(log.find("run: laying out a simulated Mac in .demo-netns/sim"), std::string::npos) << log;
        EXPECT_NE(log.find("run: the window shows in English"), std::string::npos) << log;
        EXPECT_NE(log.find("ip netns exec " + server + " curl -sS " + kRemote + "/v1/demo/nodes"), std::string::npos)
            << "the node counters are read in the server namespace";

        const std::string display = scriptDisplay(log);
        ASSERT_FALSE(display.empty()) << "the script starts a virtual display of its own\n" << log;
        AppWindow window(display);
        ASSERT_TRUE(window.find()) << tail(run.log());
        std::cout << "fresh clone to the sign-in page: " << millisSince(started) / 1000 << " s" << std::endl;
        const fs::path users = clone / ".demo-netns/sim/Users";
        const auto coreLog = [&] { return coreLogsUnder(users); };
        ASSERT_TRUE(signInByClicks(window, email, password, coreLog)) << coreLog() << tail(run.log());

        // Settings → Advanced settings → TUN mode, back, and the home tab's
        // switch. The main screen's page slides in after the sign-in, and each
        // page after a click: each click waits until the page is at rest.
        const fs::path preferences = users / "demo/Library/Application Support/vornapp/preferences.json";
        const auto tunOn = [&] {
            return readFile(preferences).find(R"("desktop_tun_enabled": true)") != std::string::npos;
        };
        ASSERT_TRUE(waitForMainScreen(window)) << keepScreen(display, "main");
        ASSERT_TRUE(chooseTab(window, kSettingsTab)) << keepScreen(display, "settings");
        window.click(kAdvancedRow[0], kAdvancedRow[1]);
        ASSERT_TRUE(window.waitForColour(kPageCorner[0], kPageCorner[1], AppWindow::Colour::background))
            << keepScreen(display, "advanced");
        int tunSwitchY = 0;
        ASSERT_TRUE(eventually([&] {
            for (const int y : kTunSwitchY)
                if (window.hasColour(kTunSwitchTrackX, y - 4, AppWindow::Colour::divider) &&
                    window.hasColour(kTunSwitchTrackX, y + 4, AppWindow::Colour::divider))
                    tunSwitchY = y;
            return tunSwitchY != 0;
        })) << keepScreen(display, "tun-switch");
        window.click(kTunSwitchX, tunSwitchY);
        ASSERT_TRUE(eventually(tunOn)) << readFile(preferences) << keepScreen(display, "tun");
        window.click(kBack[0], kBack[1]);
        ASSERT_TRUE(window.waitForColour(kSettingsTab[0], kSettingsTab[1], AppWindow::Colour::secondary))
            << keepScreen(display, "back");
        ASSERT_TRUE(chooseTab(window, kHomeTab)) << keepScreen(display, "home-tab");
        ASSERT_TRUE(waitForMainScreen(window)) << keepScreen(display, "home");
        window.click(kSwitch[0], kSwitch[1]);
        ASSERT_TRUE(eventually([&] { return coreLog().find("connecting:") != std::string::npos; })) << coreLog();
        ASSERT_TRUE(eventually([&] {
            const auto devices = tunDevicesIn(client);
            return !devices.empty() && splitRoutesIn(client, devices.front()) == 16;
        })) << coreLog()
            << tail(run.log());

        // A plain request with no proxy settings, in the client namespace.
        const auto before = nodeCountersIn(server, kRemote, "tcp_flows");
        const auto fetched = NetnsBed::runIn(
            client, {"curl", "-fsS", "--noproxy", "*", "--max-time", "10", std::string(kRemote) + "/support"});
        EXPECT_EQ(fetched.exitStatus, 0) << fetched.output;
        EXPECT_EQ(total(nodeCountersIn(server, kRemote, "tcp_flows")), total(before) + 1)
            << "the plain request went through one node";
        std::cout << "fresh clone to a counted request through TUN: " << millisSince(started) / 1000 << " s"
                  << std::endl;

        expectOrderlyEndOnCtrlC(run, clone / ".demo-netns/sim");
    }
    EXPECT_FALSE(namespaceExists(client));
    EXPECT_FALSE(namespaceExists(server));
    const auto status =
        vorn::platform::runProcess("git", {"-C", clone.string(), "status", "--porcelain", "--untracked-files=all"});
    EXPECT_EQ(status.exitStatus, 0);
    EXPECT_EQ(status.output, "") << "the demo wrote only into ignored folders";

    // A plain scripts/run in the same clone, in a namespace of its own (its
    // loopback only): its world has none of the other's settings.
    const std::string plainNamespace = prefix + "-plain";
    ASSERT_TRUE(vorn::platform::runProcess("ip", {"netns", "add", plainNamespace}).exitStatus == 0);
    struct Removal {
        std::string name;
        ~Removal() { vorn::platform::runProcess("ip", {"netns", "del", name}); }
    } removal{plainNamespace};
    ASSERT_EQ(NetnsBed::runIn(plainNamespace, {"ip", "link", "set", "lo", "up"}).exitStatus, 0);
    {
        // A display of another namespace (this test's) that the run must leave
        // alone: its number stays ours and its socket file stays the one our
        // server made.
        const VirtualDisplay other;
        const auto socketOf = [](const std::string &display) {
            struct stat status {};
            return ::stat(("/tmp/.X11-unix/X" + display.substr(1)).c_str(), &status) == 0 ? status.st_ino : 0;
        };
        const auto otherSocket = socketOf(other.name());
        ASSERT_NE(otherSocket, 0u);
        ScriptRun run(clone, {"ip", "netns", "exec", plainNamespace, "bash", "scripts/run"}, environment,
                      dir.path() / "run-plain.log");
        ASSERT_TRUE(eventually(
            [&] {
                const std::string log = run.log();
                return run.exited() ||
                       (!scriptDisplay(log).empty() && log.find("demo account password: ") != std::string::npos);
            },
            seconds(300)))
            << tail(run.log());
        const std::string display = scriptDisplay(run.log());
        EXPECT_NE(display, other.name());
        EXPECT_EQ(socketOf(other.name()), otherSocket) << "the other namespace's display kept its socket";
        // The run's number is held by the X lock of a server in the run's namespace.
        std::ifstream lock("/tmp/.X" + display.substr(1) + "-lock");
        long holder = 0;
        lock >> holder;
        struct stat runNamespace {
        }, holderNamespace{};
        ASSERT_EQ(::stat(("/run/netns/" + plainNamespace).c_str(), &runNamespace), 0);
        EXPECT_TRUE(holder > 0 &&
                    ::stat(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), &holderNamespace) == 0 &&
                    holderNamespace.st_ino == runNamespace.st_ino)
            << display << " is locked by pid " << holder;
        AppWindow window(display);
        ASSERT_TRUE(window.find()) << tail(run.log());
        const fs::path home = clone / ".demo/sim/Users/demo";
        EXPECT_NE(run.log().find("its home folder: .demo/sim/Users/demo"), std::string::npos) << tail(run.log());
        // The window is up: a remembered session would be fetching its data by now.
        std::this_thread::sleep_for(seconds(5));
        EXPECT_EQ(readFile(home / "Library/Application Support/vornapp/preferences.json").find("desktop_tun_enabled"),
                  std::string::npos);
        EXPECT_EQ(coreLogsUnder(home).find("/v1/app/data"), std::string::npos) << "no remembered session";

        // Signed in and connected in system-proxy mode, then Ctrl+C.
        const std::string log = run.log();
        const auto coreLog = [&] { return coreLogsUnder(home); };
        ASSERT_TRUE(signInByClicks(window, lineValue(log, "demo account e-mail: "),
                                   lineValue(log, "demo account password: "), coreLog))
            << coreLog() << tail(run.log());
        ASSERT_TRUE(waitForMainScreen(window));
        window.click(kSwitch[0], kSwitch[1]);
        ASSERT_TRUE(eventually([&] { return proxyOfOursSetIn(clone / ".demo/sim"); })) << coreLog() << tail(run.log());
        expectOrderlyEndOnCtrlC(run, clone / ".demo/sim");
    }
}
