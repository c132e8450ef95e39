// The helper end to end in the namespace test bed: the real `vornhelper daemon`,
// installed on a simulated Mac and started by its launchd inside the client
// namespace, follows the markers that the app writes and a stand-in of the
// core's listener (a program named after the product, relaying to a SOCKS5
// server): the system proxy of the simulated preferences, the TUN device with
// its addresses, split routes and registration, a connection through them, and
// nothing left behind by SIGTERM or SIGHUP. Only the application recorded at
// install counts as the product, also once its executable was replaced on disk;
// a root-owned listener, one on a port below 1024 and another user's are never
// killed. Hung tools (also one that closed its output) delay nothing that
// matters, SIGTERM ends the daemon within its bound, and registrations a killed
// daemon left are removed by the next.
#include "macsim/scutil.h"
#include "macsim/sim_root.h"
#include "platform/process_runner.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/netns/support/split_prefixes.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vorn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char *kLabel = "com.vornpelto.vornhelper";
constexpr const char *kJobFile = "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist";
constexpr const char *kErrLog = "/var/log/com.vornpelto.vornhelper.err.log";
constexpr const char *kInstalledProgram = "/Library/PrivilegedHelperTools/vornhelper";
constexpr const char *kDataDir = "/Library/Application Support/vornapp";
constexpr int kPort = 17897;

class HelperDaemonNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(NetnsBed::available(&why)) << why;
        bed = std::make_unique<NetnsBed>();
        sim = std::make_unique<SimMac>();
        // No keep-alive restart within a test: each end of the daemon is the one the test caused.
        ASSERT_TRUE(vorn::platform::runProcess(simToolProgram().string(), {"throttle", "3600000"}).succeeded());
        // launchd's own wait between SIGTERM and SIGKILL (20 s), not the simulation's
        // shorter one: on a loaded machine the daemon's stop may take longer than 5 s.
        auto settings = vorn::macsim::readSettings(sim->root());
        settings.jobStopTimeoutMs = 20000;
        vorn::macsim::writeSettings(sim->root(), settings);
        bed->inServer([&] { http = std::make_unique<HttpServer>(NetnsBed::kRemoteV4, 80); });
        Socks5Server::Options options;
        options.outgoingDevice = "en0";
        bed->inClient([&] { socks = std::make_unique<Socks5Server>(options); });
        marker("port", std::to_string(kPort));
        sim->recordInstalledApp(fs::canonical(VORN_LISTENER_STAND_IN).string(), 0);
    }

    void TearDown() override
    {
        if (sim) {
            inClient({"launchctl", "unload", sim->path(kJobFile).string()});
            sim->endProcesses();
            // Hung tools a failing daemon left behind.
            for (const pid_t pid : hungToolsRunning())
                ::kill(pid, SIGKILL);
        }
        listener.reset();
        socks.reset();
        http.reset();
        sim.reset();
        bed.reset();
    }

    vorn::platform::ProcessResult inClient(const std::vector<std::string> &argv)
    {
        return NetnsBed::runIn(bed->clientNamespace(), argv);
    }

    void marker(const std::string &name, const std::string &content = "")
    {
        writeFile(sim->path(std::string(kDataDir) + "/" + name), content);
    }
    void removeMarker(const std::string &name) { fs::remove(sim->path(std::string(kDataDir) + "/" + name)); }

    // Installs the helper as the host's script does and lets the simulated launchd
    // start it in the client namespace, with its log at info level.
    void installDaemon()
    {
        const auto program = sim->path(kInstalledProgram);
        fs::copy_file(VORN_HELPER_PROGRAM, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        const auto installed = inClient({program.string(), "install"});
        ASSERT_TRUE(installed.succeeded()) << installed.output;
        const std::string jobFile = sim->path(kJobFile).string();
        ASSERT_TRUE(inClient({"launchctl", "unload", jobFile}).succeeded());
        auto job = readFile(jobFile);
        const auto end = job.rfind("</dict>");
        ASSERT_NE(end, std::string::npos);
        job.insert(end, "\t<key>EnvironmentVariables</key>\n\t<dict>\n\t\t<key>HELPER_LOG_LEVEL</key>\n"
                        "\t\t<string>info</string>\n\t</dict>\n");
        writeFile(jobFile, job);
        ASSERT_TRUE(inClient({"launchctl", "load", jobFile}).succeeded());
        ASSERT_TRUE(waitUntil([&] { return daemonPid() > 0; })) << "launchd did not start the daemon";
        // The daemon must run in the client namespace and nowhere else.
        std::error_code error;
        const auto own = fs::read_symlink("/proc/" + std::to_string(daemonPid()) + "/ns/net", error).string();
        const auto client = inClient({"readlink", "/proc/self/ns/net"}).output;
        ASSERT_EQ(own + "\n", client) << "the daemon does not run in the client namespace";
        ASSERT_TRUE(catchesSignal(daemonPid(), SIGTERM)) << errLog();
    }

    pid_t daemonPid()
    {
        const auto listed = sim->launchctl({"list", kLabel});
        std::smatch match;
        if (std::regex_search(listed.output, match, std::regex(R"re("PID" = ([0-9]+);)re")))
            return static_cast<pid_t>(std::stol(match[1]));
        return 0;
    }

    std::string errLog() { return readFile(sim->path(kErrLog)); }

    // The stand-in of the core's listener, in the client namespace, relaying to the SOCKS5 server.
    void startListener(const std::string &program = VORN_LISTENER_STAND_IN)
    {
        listener = std::make_unique<Child>("ip",
                                           std::vector<std::string>{"netns", "exec", bed->clientNamespace(), program,
                                                                    std::to_string(kPort), "127.0.0.1",
                                                                    std::to_string(socks->port())},
                                           sim->root());
        ASSERT_TRUE(waitUntil([&] { return listener->output().find("listening") != std::string::npos; }));
    }

    // A copy of the stand-in at a path of the simulated root that every user can run.
    std::string copyOfTheStandIn(const std::string &macPath)
    {
        const auto file = sim->path(macPath);
        fs::create_directories(file.parent_path());
        for (auto dir = file.parent_path(); dir != sim->root().parent_path(); dir = dir.parent_path())
            fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
        std::error_code error;
        fs::remove(file, error);
        fs::copy_file(VORN_LISTENER_STAND_IN, file);
        fs::permissions(file, fs::perms(0755));
        return file.string();
    }

    // A tool of the simulated Mac replaced by one that notes its process id and
    // hangs, with its output open or, with closesOutput, closed first.
    void hang(const std::string &macPath, bool closesOutput = false)
    {
        const auto file = sim->path(macPath);
        std::error_code error;
        fs::remove(file, error);
        writeFile(file, std::string("#!/bin/sh\necho $$ >>\"$VORN_SIM_ROOT/hung-tools\"\n") +
                            (closesOutput ? "exec >&- 2>&-\n" : "") + "exec sleep 600\n");
        fs::permissions(file, fs::perms(0755));
    }
    // The hung tools that still run (a zombie counts as ended).
    std::vector<pid_t> hungToolsRunning()
    {
        std::vector<pid_t> running;
        std::istringstream pids(readFile(sim->root() / "hung-tools"));
        for (pid_t pid; pids >> pid;) {
            const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
                running.push_back(pid);
        }
        return running;
    }

    bool proxySetEverywhere() const { return sim->localProxySetOn(SimMac::defaultServices(), kPort); }
    bool anyProxyOnOurPort() const { return sim->anyLocalProxyOn(kPort); }

    // The utun devices of the client namespace.
    std::vector<std::string> utunDevices()
    {
        std::vector<std::string> devices;
        const auto links = inClient({"ip", "-o", "link", "show"});
        std::istringstream lines(links.output);
        static const std::regex utun(R"(^\d+: (utun\d+)[:@])");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, utun))
                devices.push_back(match[1]);
        }
        return devices;
    }
    size_t splitRoutesVia(const std::string &device)
    {
        size_t found = 0;
        for (const auto &line : bed->routesVia(device))
            for (const char *prefix : kSplitPrefixes)
                found += line.starts_with(std::string(prefix) + " ");
        return found;
    }
    // Split routes of any device (a device that went takes its routes with it).
    size_t anySplitRoutes()
    {
        size_t found = 0;
        for (const char *family : {"-4", "-6"}) {
            const auto routes = inClient({"ip", family, "route", "show"});
            std::istringstream lines(routes.output);
            for (std::string line; std::getline(lines, line);)
                for (const char *prefix : kSplitPrefixes)
                    found += line.starts_with(std::string(prefix) + " ");
        }
        return found;
    }
    bool registered(const std::string &device)
    {
        return vorn::macsim::readDynamicStore(sim->root())
            .contains("State:/Network/Service/vornapp-helper-" + device + "/IPv4");
    }

    // The whole TUN session is up: one device with both addresses, the sixteen
    // routes and the registration.
    std::string waitForTunSession()
    {
        std::string device;
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto devices = utunDevices();
                if (devices.size() != 1)
                    return false;
                device = devices.front();
                return splitRoutesVia(device) == 16u && registered(device);
            },
            60s))
            << errLog();
        return device;
    }

    bool nothingLeft()
    {
        return utunDevices().empty() && anySplitRoutes() == 0 && vorn::macsim::readDynamicStore(sim->root()).empty();
    }
    // What is left, for failure messages.
    std::string leftOver()
    {
        std::string text = "devices:";
        for (const auto &device : utunDevices())
            text += " " + device;
        return text + "; split routes: " + std::to_string(anySplitRoutes()) +
               "; keys: " + vorn::macsim::readDynamicStore(sim->root()).dump() + "\n" + errLog();
    }

    // The device's split routes and registration stay for the whole time.
    bool sessionStays(const std::string &device, std::chrono::milliseconds time)
    {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            if (utunDevices() != std::vector<std::string>{device} || splitRoutesVia(device) != 16u ||
                !registered(device))
                return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

    std::unique_ptr<NetnsBed> bed;
    std::unique_ptr<SimMac> sim;
    std::unique_ptr<HttpServer> http;
    std::unique_ptr<Socks5Server> socks;
    std::unique_ptr<Child> listener;
};

} // namespace

TEST_F(HelperDaemonNetns, TheMarkersDriveTheProxyAndTheTunSessionAndSigtermLeavesNothing)
{
    installDaemon();
    const auto listening = std::chrono::steady_clock::now();
    startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();
    // Reported, not judged: the time depends on the machine's load.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listening);
    RecordProperty("proxy_set_after_ms", static_cast<int>(took.count()));
    std::cout << "the proxy was set " << took.count() << " ms after the listener started\n";

    // TUN mode: device, addresses, routes, registration; a connection goes through them.
    marker("isTunMode");
    auto device = waitForTunSession();
    ASSERT_FALSE(device.empty());
    const auto addresses = inClient({"ip", "-o", "addr", "show", "dev", device});
    EXPECT_NE(addresses.output.find("inet 198.18.0.1"), std::string::npos) << addresses.output;
    EXPECT_NE(addresses.output.find("inet6 fdfe:dcba:9876::1/126"), std::string::npos) << addresses.output;
    const auto page = inClient({"curl", "-sS", "--max-time", "20", "http://203.0.113.80/"});
    EXPECT_TRUE(page.succeeded()) << page.output;
    EXPECT_EQ(page.output, HttpServer::kPage);
    EXPECT_GE(socks->connectsByDestination()["203.0.113.80:80"], 1);

    // The marker goes: so does the session; the proxy stays.
    removeMarker("isTunMode");
    ASSERT_TRUE(waitUntil([&] { return nothingLeft(); }, 30s)) << errLog();
    EXPECT_TRUE(proxySetEverywhere());

    // The system-proxy marker clears the proxy, and TUN mode does not need it.
    marker("disabledSystemProxy");
    marker("isTunMode");
    ASSERT_TRUE(waitUntil([&] { return !anyProxyOnOurPort(); })) << errLog();
    device = waitForTunSession();
    ASSERT_FALSE(device.empty());
    removeMarker("disabledSystemProxy");
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();

    // launchd's stop (SIGTERM) while connected in TUN mode leaves nothing behind.
    const pid_t pid = daemonPid();
    ASSERT_TRUE(inClient({"launchctl", "unload", sim->path(kJobFile).string()}).succeeded());
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; })) << "the daemon did not end";
    EXPECT_TRUE(nothingLeft()) << leftOver();
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_NE(errLog().find("[tun2socks] TUN engine stopped"), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, TheProxyGoesWithTheListenerAndSighupLeavesNoProxy)
{
    installDaemon();
    startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();
    listener.reset();
    ASSERT_TRUE(waitUntil([&] { return !anyProxyOnOurPort(); })) << errLog();

    startListener();
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();
    const pid_t pid = daemonPid();
    ASSERT_TRUE(catchesSignal(pid, SIGHUP)) << "the shutdown handler is not in place";
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; })) << "the daemon did not end";
    EXPECT_FALSE(anyProxyOnOurPort());
    EXPECT_NE(errLog().find("Received exit signal: hangup, cleaning up proxy settings..."), std::string::npos)
        << errLog();
    EXPECT_NE(errLog().find("Proxy cleanup completed, exiting..."), std::string::npos);
}

TEST_F(HelperDaemonNetns, ARootOwnedListenerOnAPortBelow1024IsLeftAlone)
{
    marker("port", "80");
    const auto holder = sim->root() / "port-holder";
    fs::copy_file(VORN_LISTENER_STAND_IN, holder);
    fs::permissions(holder, fs::perms(0755));
    Child foreign("ip", {"netns", "exec", bed->clientNamespace(), holder.string(), "80"}, sim->root());
    ASSERT_TRUE(waitUntil([&] { return foreign.output().find("listening") != std::string::npos; }));
    installDaemon();
    const std::string line = "(pid=" + std::to_string(foreign.pid()) + ") on port 80 alone";
    ASSERT_TRUE(waitUntil([&] { return errLog().find(line) != std::string::npos; })) << errLog();
    EXPECT_FALSE(foreign.wait(0ms).has_value()) << "the root-owned listener was killed";
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
    EXPECT_FALSE(anyProxyOnOurPort());
}

TEST_F(HelperDaemonNetns, TheApplicationReplacedOnDiskWhileConnectedKeepsItsSession)
{
    const auto app = copyOfTheStandIn("/Applications/Vorn VPN.app/Contents/MacOS/vornapp");
    sim->recordInstalledApp(app, 0);
    marker("isTunMode");
    installDaemon();
    startListener(app);
    const auto device = waitForTunSession();
    ASSERT_FALSE(device.empty());
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();

    // An update in place: the new executable is renamed over the running one.
    fs::copy_file(VORN_LISTENER_STAND_IN, app + ".new");
    fs::permissions(app + ".new", fs::perms(0755));
    fs::rename(app + ".new", app);
    const auto exe = fs::read_symlink("/proc/" + std::to_string(listener->pid()) + "/exe").string();
    ASSERT_TRUE(exe.ends_with(" (deleted)")) << exe;

    EXPECT_TRUE(sessionStays(device, 4s)) << errLog();
    EXPECT_FALSE(listener->wait(0ms).has_value()) << "the application was killed" << errLog();
    EXPECT_TRUE(proxySetEverywhere()) << errLog();
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, AnotherUsersListenerNamedLikeTheProductGetsNothingAndIsNotKilled)
{
    // The markers are the desktop user's (uid 12345); another user (nobody) runs
    // a program named after the product on their port.
    marker("isTunMode");
    for (const char *name : {"port", "isTunMode"})
        ASSERT_EQ(::chown(sim->path(std::string(kDataDir) + "/" + name).c_str(), 12345, 12345), 0);
    const auto impostor = copyOfTheStandIn("/Users/Shared/vornapp-anything");
    Child foreign("ip",
                  {"netns", "exec", bed->clientNamespace(), "setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", impostor, std::to_string(kPort)},
                  sim->root());
    ASSERT_TRUE(waitUntil([&] { return foreign.output().find("listening") != std::string::npos; }));
    installDaemon();
    const std::string line = "(pid=" + std::to_string(foreign.pid()) + ") on port " + std::to_string(kPort) +
                             " alone: the process belongs to another user";
    ASSERT_TRUE(waitUntil([&] { return errLog().find(line) != std::string::npos; })) << errLog();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_TRUE(utunDevices().empty()) << errLog();
    EXPECT_EQ(anySplitRoutes(), 0u);
    EXPECT_FALSE(foreign.wait(0ms).has_value()) << "another user's listener was killed";
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, HungToolsDelayNothingThatMattersAndSigtermEndsTheDaemonInBound)
{
    marker("isTunMode");
    installDaemon();
    startListener();
    ASSERT_FALSE(waitForTunSession().empty());
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();

    hang("/usr/bin/lsof");
    hang("/usr/sbin/networksetup");
    // The listener goes: the session goes within a few seconds all the same.
    listener.reset();
    ASSERT_TRUE(waitUntil([&] { return nothingLeft(); }, 5s)) << errLog();

    // A new listener needs a look-up, which times out (and the next one too).
    const auto other = copyOfTheStandIn("/Users/Shared/port-holder");
    Child holder("ip", {"netns", "exec", bed->clientNamespace(), other, std::to_string(kPort)}, sim->root());
    ASSERT_TRUE(waitUntil([&] { return holder.output().find("listening") != std::string::npos; }));
    const std::string timedOut =
        "lsof [-iTCP:" + std::to_string(kPort) + " -sTCP:LISTEN -n -P -t] timed out after 5000 ms; killed";
    EXPECT_TRUE(waitUntil([&] { return errLog().find(timedOut) != std::string::npos; }, 20s)) << errLog();

    // SIGTERM while networksetup and lsof hang: the daemon ends within its bound
    // (8 s for the stop, plus a tool run begun just before it) and no tool it started is left.
    const pid_t pid = daemonPid();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 30s)) << "the daemon did not end" << errLog();
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "SIGTERM to end with hung tools: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, 14s) << errLog();
    EXPECT_TRUE(waitUntil([&] { return hungToolsRunning().empty(); }, 5s)) << "hung tools were left running";
    EXPECT_TRUE(nothingLeft()) << errLog();
}

TEST_F(HelperDaemonNetns, ADaemonKilledInTunModeLeavesNoRegistrationPastTheNextStart)
{
    marker("isTunMode");
    installDaemon();
    startListener();
    const auto device = waitForTunSession();
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(::kill(daemonPid(), SIGKILL), 0);
    // The device goes with the process; its registration stays.
    ASSERT_TRUE(waitUntil([&] { return utunDevices().empty(); }, 10s));
    ASSERT_TRUE(registered(device));

    removeMarker("isTunMode");
    const std::string jobFile = sim->path(kJobFile).string();
    inClient({"launchctl", "unload", jobFile});
    ASSERT_TRUE(inClient({"launchctl", "load", jobFile}).succeeded());
    ASSERT_TRUE(waitUntil([&] { return daemonPid() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return vorn::macsim::readDynamicStore(sim->root()).empty(); }, 15s)) << errLog();
    EXPECT_NE(errLog().find("[tun2socks] removing the stale registration of " + device), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, SigtermEndsTheDaemonInBoundWhileLsofHasClosedItsOutputAndHangs)
{
    installDaemon();
    hang("/usr/bin/lsof", true);
    startListener(); // a new socket on the port: the daemon runs lsof
    ASSERT_TRUE(waitUntil([&] { return !hungToolsRunning().empty(); }, 10s)) << errLog();
    std::this_thread::sleep_for(1s);
    const pid_t pid = daemonPid();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 30s)) << "the daemon did not end" << errLog();
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "SIGTERM to end with lsof hung after closing its output: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, 14s) << errLog();
    EXPECT_TRUE(waitUntil([&] { return hungToolsRunning().empty(); }, 5s)) << "hung tools were left running";
}
