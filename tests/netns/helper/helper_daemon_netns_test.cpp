// The helper end to end in the namespace test bed: the real `vornhelper daemon`,
// installed on a simulated Mac and started by its launchd inside the client
// namespace, follows the markers that the app writes and a stand-in of the
// core's listener (a program named after the product, relaying to a SOCKS5
// server): the system proxy of the simulated preferences, the TUN device with
// its addresses, split routes and registration, a connection through them, and
// nothing left behind by SIGTERM or SIGHUP. Only the application recorded at
// install counts as the product: the file itself, not another user's program
// mounted over its path; also once its executable was replaced on disk. A
// root-owned listener, one on a port below 1024 and another user's are never
// killed, nor is the connected app when the helper cannot be sure of it (ps
// failing, a renamed bundle, no record, a linked record folder), nor, with two
// real users, any listener of the markers' user while the other swaps the port
// marker with a FIFO. Hung tools (also one that closed its output) delay nothing
// that matters, SIGTERM ends the daemon within its bound, and registrations a
// killed daemon left are removed by the next.
#include "macsim/scutil.h"
#include "macsim/sim_root.h"
#include "platform/process_runner.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/netns/support/socks5_server.h"
#include "tests/netns/support/split_prefixes.h"
#include "tests/support/child_process.h"
#include "tests/support/local_user.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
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
        // Their processes ended with the test.
        userA.reset();
        userB.reset();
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

    // Every user may pass through the folder and those above it up to the
    // simulated root and the test's folder that holds it.
    void letEveryoneThrough(const fs::path &folder)
    {
        fs::create_directories(folder);
        for (auto dir = folder; dir != sim->root().parent_path().parent_path(); dir = dir.parent_path())
            fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }

    // A copy of the stand-in at a path of the simulated root that every user can run.
    std::string copyOfTheStandIn(const std::string &macPath)
    {
        const auto file = sim->path(macPath);
        letEveryoneThrough(file.parent_path());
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

    // SIGTERM while tools hang: the daemon ends within its bound (8 s for the
    // stop, or the time-out of a tool run begun just before it; the test allows
    // a loaded machine more) and no tool it started is left. Prints the time.
    void sigtermEndsTheDaemonInBound(const std::string &what)
    {
        const pid_t pid = daemonPid();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; })) << "the daemon did not end" << errLog();
        const auto took = std::chrono::steady_clock::now() - start;
        std::cout << "SIGTERM to end " << what << ": "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_LT(took, 14s) << errLog();
        EXPECT_TRUE(waitUntil([&] { return hungToolsRunning().empty(); })) << "hung tools were left running";
    }

    // A (the desktop user, who installed the app and owns the markers) and B (another user).
    void makeUsers()
    {
        userA = std::make_unique<LocalUser>("a");
        userB = std::make_unique<LocalUser>("b");
        ASSERT_TRUE(userA->made()) << userA->why();
        ASSERT_TRUE(userB->made()) << userB->why();
        for (const auto &entry : fs::directory_iterator(sim->path(kDataDir)))
            ASSERT_EQ(::lchown(entry.path().c_str(), userA->uid(), userA->gid()), 0);
        letEveryoneThrough(sim->path(kDataDir));
    }
    // A program run as the user in the client namespace.
    std::unique_ptr<Child> startAs(const LocalUser &user, const std::vector<std::string> &command)
    {
        std::vector<std::string> args{"netns", "exec", bed->clientNamespace()};
        for (const auto &word : user.runAs())
            args.push_back(word);
        args.insert(args.end(), command.begin(), command.end());
        auto child = std::make_unique<Child>("ip", args, sim->root());
        EXPECT_TRUE(waitUntil([&] { return child->output().find("listening") != std::string::npos; }))
            << child->errors();
        return child;
    }
    // The daemon said it leaves the process alone.
    bool leftAlone(pid_t pid, int port = kPort)
    {
        const std::string line = "(pid=" + std::to_string(pid) + ") on port " + std::to_string(port) + " alone";
        return waitUntil([&] { return errLog().find(line) != std::string::npos; });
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
        EXPECT_TRUE(waitUntil([&] {
            const auto devices = utunDevices();
            if (devices.size() != 1)
                return false;
            device = devices.front();
            return splitRoutesVia(device) == 16u && registered(device);
        })) << errLog();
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
    std::unique_ptr<LocalUser> userA;
    std::unique_ptr<LocalUser> userB;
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
    ASSERT_TRUE(waitUntil([&] { return nothingLeft(); })) << errLog();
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
    EXPECT_TRUE(waitUntil([&] { return errLog().find(timedOut) != std::string::npos; })) << errLog();

    // SIGTERM while networksetup and lsof hang.
    sigtermEndsTheDaemonInBound("with hung tools");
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
    ASSERT_TRUE(waitUntil([&] { return utunDevices().empty(); }));
    ASSERT_TRUE(registered(device));

    removeMarker("isTunMode");
    const std::string jobFile = sim->path(kJobFile).string();
    inClient({"launchctl", "unload", jobFile});
    ASSERT_TRUE(inClient({"launchctl", "load", jobFile}).succeeded());
    ASSERT_TRUE(waitUntil([&] { return daemonPid() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return vorn::macsim::readDynamicStore(sim->root()).empty(); })) << errLog();
    EXPECT_NE(errLog().find("[tun2socks] removing the stale registration of " + device), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, AnotherUserSwappingThePortMarkerWithAFifoGetsNoneOfTheMarkersUsersListenersKilled)
{
    constexpr int kOtherPort = 18080;
    constexpr int kDefaultPort = 7897;
    makeUsers();
    // The markers' folder lets every desktop user write (group staff on a Mac).
    fs::permissions(sim->path(kDataDir), fs::perms::all);
    sim->recordInstalledApp(fs::canonical(VORN_LISTENER_STAND_IN).string(), userA->uid());
    // A's own servers: on the port B will name and on the default port.
    const auto server = copyOfTheStandIn("/Users/Shared/webserver");
    const auto onOther = startAs(*userA, {server, std::to_string(kOtherPort)});
    const auto onDefault = startAs(*userA, {server, std::to_string(kDefaultPort)});
    installDaemon();

    // B renames its own marker naming A's port over the marker (so that a marker
    // is there all the time), puts a FIFO beside it, and swaps the two (renameat2
    // RENAME_EXCHANGE) as fast as it can for a while.
    const auto marker = sim->path(std::string(kDataDir) + "/port");
    const auto own = sim->path(std::string(kDataDir) + "/port.b");
    const auto fifo = sim->path(std::string(kDataDir) + "/port.fifo");
    const auto swapFor = 10s;
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        const gid_t group = userB->gid();
        if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(userB->uid(), userB->uid(), userB->uid()) != 0)
            ::_exit(2);
        const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, "18080", 5) != 5 || ::close(fd) != 0 || ::rename(own.c_str(), marker.c_str()) != 0 ||
            ::mkfifo(fifo.c_str(), 0644) != 0)
            ::_exit(3);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const time_t end = now.tv_sec + std::chrono::duration_cast<std::chrono::seconds>(swapFor).count();
        long swaps = 0;
        for (; now.tv_sec < end; ::clock_gettime(CLOCK_MONOTONIC, &now))
            swaps += ::renameat2(AT_FDCWD, marker.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) == 0;
        ::_exit(swaps > 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(swapper, &status, WNOHANG) == swapper; }, swapFor + kStateDeadline));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swap loop failed: " << status;
    EXPECT_FALSE(onOther->wait(0ms).has_value()) << "A's server on B's port was killed\n" << errLog();
    EXPECT_FALSE(onDefault->wait(0ms).has_value()) << "A's server on the default port was killed\n" << errLog();
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

TEST_F(HelperDaemonNetns, AnotherUsersProgramMountedOverTheRecordedPathIsNotTheProduct)
{
    makeUsers();
    const auto app = copyOfTheStandIn("/Applications/Vorn VPN.app/Contents/MacOS/vornapp");
    sim->recordInstalledApp(app, userA->uid());
    marker("isTunMode");
    ASSERT_EQ(::chown(sim->path(std::string(kDataDir) + "/isTunMode").c_str(), userA->uid(), userA->gid()), 0);
    // B runs its own program from the recorded path, bound over it in a mount
    // namespace of its own.
    const auto own = copyOfTheStandIn("/Users/Shared/b-listener");
    const auto impostor =
        startAs(*userB, {"unshare", "-Urm", "sh", "-c", "mount --bind \"$0\" \"$1\" && exec \"$1\" \"$2\"", own, app,
                         std::to_string(kPort)});
    std::error_code error;
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(impostor->pid()) + "/exe", error).string(), app)
        << "the kernel does not give the recorded path as B's program";
    installDaemon();
    ASSERT_TRUE(leftAlone(impostor->pid())) << errLog();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_TRUE(utunDevices().empty()) << errLog();
    EXPECT_EQ(anySplitRoutes(), 0u);
    EXPECT_FALSE(impostor->wait(0ms).has_value()) << "another user's listener was killed";
}

TEST_F(HelperDaemonNetns, SigtermEndsTheDaemonInBoundWhileLsofHasClosedItsOutputAndHangs)
{
    installDaemon();
    hang("/usr/bin/lsof", true);
    startListener(); // a new socket on the port: the daemon runs lsof
    ASSERT_TRUE(waitUntil([&] { return !hungToolsRunning().empty(); })) << errLog();
    std::this_thread::sleep_for(1s);
    sigtermEndsTheDaemonInBound("with lsof hung after closing its output");
}

TEST_F(HelperDaemonNetns, SigtermEndsTheDaemonInBoundWhileIfconfigHangsInTheTunSetUp)
{
    // Every device the engine opens waits for addresses that never come: the
    // set-up goes from device to device, 5 s each, until the stop ends it.
    marker("isTunMode");
    hang("/sbin/ifconfig");
    installDaemon();
    startListener();
    ASSERT_TRUE(waitUntil([&] { return !utunDevices().empty() && !hungToolsRunning().empty(); }, 20s)) << errLog();
    std::this_thread::sleep_for(1s);
    sigtermEndsTheDaemonInBound("with ifconfig hung in the TUN set-up");
    EXPECT_TRUE(nothingLeft()) << leftOver();
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
}

// The connected app (a stand-in run by A from the application's path) while the
// helper cannot be sure of what it sees: neither served nor killed.
class HelperDaemonInDoubt : public HelperDaemonNetns, public ::testing::WithParamInterface<std::string> {};

TEST_P(HelperDaemonInDoubt, TheConnectedAppIsNotKilled)
{
    makeUsers();
    const std::string bundle = "/Applications/Vorn VPN.app";
    auto app = copyOfTheStandIn(bundle + "/Contents/MacOS/vornapp");
    sim->recordInstalledApp(app, userA->uid());
    const auto record = sim->path("/Library/vornhelper");
    const auto &doubt = GetParam();
    if (doubt == "ps fails") {
        writeFile(sim->path("/usr/bin/ps"), "#!/bin/sh\nexit 1\n");
        fs::permissions(sim->path("/usr/bin/ps"), fs::perms(0755));
    } else if (doubt == "the bundle renamed") {
        fs::rename(sim->path(bundle), sim->path("/Applications/Vorn VPN 2.app"));
        app = sim->path("/Applications/Vorn VPN 2.app/Contents/MacOS/vornapp").string();
    } else if (doubt == "no record") {
        fs::remove_all(record);
    } else if (doubt == "the record folder a link") {
        fs::rename(record, record.string() + ".d");
        fs::create_symlink("vornhelper.d", record);
    } else {
        FAIL() << "unknown case " << doubt;
    }
    installDaemon();
    const auto connected = startAs(*userA, {app, std::to_string(kPort), "127.0.0.1", std::to_string(socks->port())});
    ASSERT_TRUE(leftAlone(connected->pid())) << errLog();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(connected->wait(0ms).has_value()) << "the connected app was killed\n" << errLog();
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
}

INSTANTIATE_TEST_SUITE_P(Doubts, HelperDaemonInDoubt,
                         ::testing::Values("ps fails", "the bundle renamed", "no record", "the record folder a link"),
                         [](const auto &info) {
                             std::string name;
                             for (const char c : info.param)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });
