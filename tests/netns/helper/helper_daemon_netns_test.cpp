// The helper end to end in the namespace test bed: the real `vornhelper daemon`,
// installed on a simulated Mac and started by its launchd inside the client
// namespace, follows the markers that the app writes and a stand-in of the
// core's listener (a program named after the product, relaying to a SOCKS5
// server): the system proxy of the simulated preferences, the TUN device with
// its addresses, split routes and registration, a connection through them, and
// nothing left behind by SIGTERM or SIGHUP. Only the application recorded at
// install, run by the recorded user, counts as the product: the file itself,
// not another user's program mounted over its path, nor the recorded program
// run by another user (directly, through a link or with a library preloaded
// that listens); also once its executable was replaced on disk. A root-owned
// listener, one on a port below 1024 and another user's are never killed, nor
// is the connected app when the helper cannot be sure of it (a renamed bundle,
// no record, a linked record folder). With two real users, the other user's
// markers move nothing: swapping the port marker with a FIFO or with their own
// during a TUN restart, renaming the user's marker away, linking a file of
// root's or an old marker of the user's into an older shared folder under a
// marker's name, or giving the user's markers second names in a folder of
// their own, gets no listener killed, changes nothing of the user's session
// and moves neither the engine nor the proxy off the user's port; an install
// over an older folder leaves nothing of theirs in it, and TUN mode that the
// user's settings ask for runs right after it, from the markers the UI code
// writes at the connect; a lower-pid
// listener of theirs on [::1] or 800,000 descriptors of theirs keep nobody
// waiting; and a kill reaches only a process that holds the socket. Hung tools
// delay nothing that matters, SIGTERM ends the daemon within its bound, and
// registrations a killed daemon left are removed by the next.
#include "macos/Runner/helper_service_manager.h"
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
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <linux/sched.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/syscall.h>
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

    // Installs the helper as the host's script does (or, given the application
    // to record, with the host's whole install script) and lets the simulated
    // launchd start it in the client namespace, with its log at info level.
    void installDaemon(const std::optional<vorn::platform::InstalledApp> &byTheScriptFor = std::nullopt)
    {
        const auto program = sim->path(kInstalledProgram);
        if (byTheScriptFor) {
            const auto script = vorn::host::HelperServiceManager::installScript(
                VORN_HELPER_PROGRAM, vorn::host::ScriptProfile::simulated, *byTheScriptFor);
            const auto installed = inClient({"/bin/sh", "-c", script});
            ASSERT_TRUE(installed.succeeded()) << installed.output;
        } else {
            fs::copy_file(VORN_HELPER_PROGRAM, program, fs::copy_options::overwrite_existing);
            fs::permissions(program, fs::perms(0755));
            const auto installed = inClient({program.string(), "install"});
            ASSERT_TRUE(installed.succeeded()) << installed.output;
        }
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
    // The daemon said it leaves the user's listener alone (another user's, or any without a record).
    std::string leftAloneLine(uid_t uid, int port = kPort)
    {
        return "leaving the listener of uid " + std::to_string(uid) + " on port " + std::to_string(port) + " alone";
    }
    bool saidLeftAlone(uid_t uid, int port = kPort)
    {
        return errLog().find(leftAloneLine(uid, port)) != std::string::npos;
    }
    bool leftAloneUser(uid_t uid, int port = kPort)
    {
        return waitUntil([&] { return saidLeftAlone(uid, port); }, 20s);
    }
    // A marker that the user owns.
    void markerOf(const LocalUser &user, const std::string &name, const std::string &content = "")
    {
        marker(name, content);
        ASSERT_EQ(::lchown(sim->path(std::string(kDataDir) + "/" + name).c_str(), user.uid(), user.gid()), 0);
    }
    // A run of a command as the user, to its end.
    vorn::platform::ProcessResult runAs(const LocalUser &user, const std::vector<std::string> &command)
    {
        auto args = user.runAs();
        const std::string program = args.front();
        args.erase(args.begin());
        args.insert(args.end(), command.begin(), command.end());
        return vorn::platform::runProcess(program, args);
    }
    // A process of the user that swaps two files (renameat2 RENAME_EXCHANGE) as
    // fast as it can for the time given, and ends with each back in place.
    pid_t swapLoopAs(const LocalUser &user, const fs::path &one, const fs::path &other, std::chrono::seconds time)
    {
        const pid_t swapper = ::fork();
        if (swapper != 0)
            return swapper;
        const gid_t group = user.gid();
        if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(user.uid(), user.uid(), user.uid()) != 0)
            ::_exit(2);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const time_t end = now.tv_sec + time.count();
        long swaps = 0;
        for (; now.tv_sec < end; ::clock_gettime(CLOCK_MONOTONIC, &now))
            swaps += ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
        if (swaps % 2 == 1 && ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0)
            ::_exit(5);
        ::_exit(swaps > 0 ? 0 : 4);
    }
    // The swap loop ended well.
    void swapLoopEnds(pid_t swapper, std::chrono::seconds time)
    {
        int status = 0;
        ASSERT_TRUE(waitUntil([&] { return ::waitpid(swapper, &status, WNOHANG) == swapper; }, time + 20s));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the swap loop failed: " << status;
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
    // Another user (nobody) runs a program named after the product on the port.
    marker("isTunMode");
    const auto impostor = copyOfTheStandIn("/Users/Shared/vornapp-anything");
    Child foreign("ip",
                  {"netns", "exec", bed->clientNamespace(), "setpriv", "--reuid=65534", "--regid=65534",
                   "--clear-groups", impostor, std::to_string(kPort)},
                  sim->root());
    ASSERT_TRUE(waitUntil([&] { return foreign.output().find("listening") != std::string::npos; }));
    installDaemon();
    const std::string line = leftAloneLine(65534) + ": it belongs to another user";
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
    hang("/usr/bin/ps");
    hang("/usr/sbin/networksetup");
    // The listener goes: the session goes within a few seconds all the same.
    listener.reset();
    ASSERT_TRUE(waitUntil([&] { return nothingLeft(); }, 5s)) << errLog();

    // The look at a new listener runs no tool: the session comes back.
    startListener();
    ASSERT_FALSE(waitForTunSession().empty());

    // SIGTERM while networksetup hangs.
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
    const auto fifo = sim->path(std::string(kDataDir) + "/port.fifo");
    markerOf(*userB, "port.b", std::to_string(kOtherPort));
    const auto moved = runAs(*userB, {"mv", sim->path(std::string(kDataDir) + "/port.b").string(), marker.string()});
    ASSERT_TRUE(moved.succeeded()) << moved.output;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::lchown(fifo.c_str(), userB->uid(), userB->gid()), 0);
    swapLoopEnds(swapLoopAs(*userB, marker, fifo, 10s), 10s);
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
    ASSERT_TRUE(leftAloneUser(userB->uid())) << errLog();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_TRUE(utunDevices().empty()) << errLog();
    EXPECT_EQ(anySplitRoutes(), 0u);
    EXPECT_FALSE(impostor->wait(0ms).has_value()) << "another user's listener was killed";
}

TEST_F(HelperDaemonNetns, SigtermEndsTheDaemonInBoundWhileNetworksetupHasClosedItsOutputAndHangs)
{
    installDaemon();
    hang("/usr/sbin/networksetup", true);
    startListener(); // the product listens: the daemon sets the proxy
    ASSERT_TRUE(waitUntil([&] { return !hungToolsRunning().empty(); })) << errLog();
    std::this_thread::sleep_for(1s);
    sigtermEndsTheDaemonInBound("with networksetup hung after closing its output");
}

// A test name made of the case's words.
std::string caseName(const ::testing::TestParamInfo<std::string> &info)
{
    std::string name;
    for (const char c : info.param)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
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
    // Without a record A's markers do not count: the app listens on the default port.
    int port = 7897;
    if (doubt == "the bundle renamed") {
        port = kPort;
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
    const auto connected = startAs(*userA, {app, std::to_string(port), "127.0.0.1", std::to_string(socks->port())});
    if (port == kPort)
        ASSERT_TRUE(leftAlone(connected->pid())) << errLog();
    else
        ASSERT_TRUE(leftAloneUser(userA->uid(), port)) << errLog();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(connected->wait(0ms).has_value()) << "the connected app was killed\n" << errLog();
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_FALSE(sim->anyLocalProxyOn(port)) << errLog();
}

INSTANTIATE_TEST_SUITE_P(Doubts, HelperDaemonInDoubt,
                         ::testing::Values("the bundle renamed", "no record", "the record folder a link"), caseName);

// Two real users: A installed the app (the recorded user) and owns the markers;
// B is another user of the machine.
class HelperDaemonTwoUsers : public HelperDaemonNetns {
protected:
    static constexpr const char *kApp = "/Applications/Vorn VPN.app/Contents/MacOS/vornapp";

    void SetUp() override
    {
        HelperDaemonNetns::SetUp();
        if (HasFatalFailure())
            return;
        makeUsers();
        if (HasFatalFailure())
            return;
        app = copyOfTheStandIn(kApp);
        sim->recordInstalledApp(app, userA->uid());
    }

    // A's app, connected: the recorded program run by A, relaying to the SOCKS5 server.
    std::unique_ptr<Child> startApp(int port = kPort)
    {
        return startAs(*userA, {app, std::to_string(port), "127.0.0.1", std::to_string(socks->port())});
    }

    // A connection through the TUN device reached A's SOCKS5 server.
    bool fetchThroughTheTunnel()
    {
        const int before = socks->connectsByDestination()["203.0.113.80:80"];
        const auto page = inClient({"curl", "-sS", "--max-time", "10", "http://203.0.113.80/"});
        return page.succeeded() && page.output == HttpServer::kPage &&
               socks->connectsByDestination()["203.0.113.80:80"] > before;
    }

    std::string app;
};

// B runs the recorded program itself: directly, through a link, or with a
// preloaded library that listens.
class HelperDaemonRecordedProgramOfAnotherUser : public HelperDaemonTwoUsers,
                                                 public ::testing::WithParamInterface<std::string> {
protected:
    TempDir preloadDir{"vorn-preload"};
};

TEST_P(HelperDaemonRecordedProgramOfAnotherUser, GetsNoProxyDeviceOrRoutesAndIsNotKilled)
{
    markerOf(*userA, "isTunMode");
    installDaemon();
    std::unique_ptr<Child> impostor;
    const auto &how = GetParam();
    if (how == "directly") {
        impostor = startAs(*userB, {app, std::to_string(kPort)});
    } else if (how == "through a link") {
        const auto link = sim->path("/Users/Shared/b-link");
        letEveryoneThrough(link.parent_path());
        fs::create_symlink(app, link);
        impostor = startAs(*userB, {link.string(), std::to_string(kPort)});
    } else if (how == "with a preloaded library that listens") {
        // LD_PRELOAD splits at blanks: a folder of a plain name.
        const auto library = preloadDir.path() / "listen.so";
        ASSERT_EQ(library.string().find_first_of(" :"), std::string::npos) << library;
        fs::permissions(preloadDir.path(), fs::perms(0755));
        fs::copy_file(VORN_LISTEN_PRELOAD, library);
        fs::permissions(library, fs::perms(0755));
        impostor =
            startAs(*userB, {"env", "LD_PRELOAD=" + library.string(),
                             "VORN_PRELOAD_LISTEN_PORT=" + std::to_string(kPort), app, "--hold-descriptors", "0"});
        ASSERT_NE(impostor->output().find("preload listening"), std::string::npos) << impostor->errors();
    } else {
        FAIL() << "unknown case " << how;
    }
    std::error_code error;
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(impostor->pid()) + "/exe", error).string(), app);
    // The daemon's word that it leaves B alone, or what it should never do.
    ASSERT_TRUE(
        waitUntil([&] { return saidLeftAlone(userB->uid()) || anyProxyOnOurPort() || !utunDevices().empty(); }, 30s))
        << errLog();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(anyProxyOnOurPort()) << errLog();
    EXPECT_TRUE(utunDevices().empty()) << errLog();
    EXPECT_EQ(anySplitRoutes(), 0u);
    EXPECT_FALSE(impostor->wait(0ms).has_value()) << "B's program was killed";
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

INSTANTIATE_TEST_SUITE_P(Ways, HelperDaemonRecordedProgramOfAnotherUser,
                         ::testing::Values("directly", "through a link", "with a preloaded library that listens"),
                         caseName);

TEST_F(HelperDaemonTwoUsers, AnotherUsersMarkerSwappedInDuringATunRestartMovesNothingOffTheUsersPort)
{
    constexpr int kOtherPort = 19999;
    // A's own folder, where B's marker (put there by root) is swapped with A's
    // by renames (root's, then A's) that stand in for anything that changes the
    // folder between two looks.
    ASSERT_EQ(::chown(sim->path(kDataDir).c_str(), userA->uid(), userA->gid()), 0);
    markerOf(*userA, "isTunMode");
    installDaemon();
    auto connected = startApp();
    ASSERT_FALSE(waitForTunSession().empty());
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();
    ASSERT_TRUE(fetchThroughTheTunnel()) << errLog();

    // B's server, named like the product so that it is never killed, which
    // answers nothing, and B's marker naming its port.
    const auto server = copyOfTheStandIn("/Users/Shared/b/vornapp");
    const auto other = startAs(*userB, {server, std::to_string(kOtherPort)});
    markerOf(*userB, "port.b", std::to_string(kOtherPort));
    const auto marker = sim->path(std::string(kDataDir) + "/port");
    const auto swapped = sim->path(std::string(kDataDir) + "/port.b");
    // The moment the attacker aims at, made certain: while the daemon looks at a
    // restarted listener, B's marker takes the place of A's; then it goes back.
    const auto data = std::string(kDataDir);
    writeFile(sim->path("/usr/bin/ps"),
              "#!/bin/sh\nd=\"$VORN_SIM_ROOT" + data +
                  "\"\nif [ -e \"$VORN_SIM_ROOT/swap-in\" ]; then rm -f \"$VORN_SIM_ROOT/swap-in\"; "
                  "mv \"$d/port\" \"$d/port.a\"; mv \"$d/port.b\" \"$d/port\"; touch \"$VORN_SIM_ROOT/swap-back\"; fi\n"
                  "exec /usr/bin/ps \"$@\"\n");
    fs::permissions(sim->path("/usr/bin/ps"), fs::perms(0755));
    const auto ifconfig = sim->path("/sbin/ifconfig");
    const auto tool = fs::read_symlink(ifconfig);
    fs::remove(ifconfig);
    writeFile(ifconfig, "#!/bin/bash\nd=\"$VORN_SIM_ROOT" + data +
                            "\"\nif [ -e \"$VORN_SIM_ROOT/swap-back\" ]; then rm -f \"$VORN_SIM_ROOT/swap-back\"; "
                            "mv \"$d/port\" \"$d/port.b\"; mv \"$d/port.a\" \"$d/port\"; fi\nexec -a \"$0\" '" +
                            tool.string() + "' \"$@\"\n");
    fs::permissions(ifconfig, fs::perms(0755));
    writeFile(sim->root() / "swap-in", "");

    // A's app restarts.
    connected.reset();
    ASSERT_TRUE(waitUntil([&] { return nothingLeft(); }, 20s)) << errLog();
    connected = startApp();
    ASSERT_FALSE(waitForTunSession().empty());
    fs::remove(sim->root() / "swap-in");
    ASSERT_EQ(readFile(marker), std::to_string(kPort)) << "A's marker is not back in place";

    // Again, while the two are swapped as fast as they can be.
    const auto swapFor = 8s;
    const pid_t swapper = swapLoopAs(*userA, marker, swapped, swapFor);
    connected.reset();
    std::this_thread::sleep_for(2s);
    connected = startApp();
    swapLoopEnds(swapper, swapFor);
    ASSERT_EQ(readFile(marker), std::to_string(kPort)) << "A's marker is not back in place";

    // A's session on A's port, and nothing ever on B's.
    ASSERT_FALSE(waitForTunSession().empty());
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();
    EXPECT_TRUE(waitUntil([&] { return fetchThroughTheTunnel(); }, 20s)) << "the tunnel does not reach A's port\n"
                                                                         << errLog();
    EXPECT_FALSE(sim->anyLocalProxyOn(kOtherPort)) << errLog();
    EXPECT_NE(errLog().find("via SOCKS5 127.0.0.1:" + std::to_string(kPort)), std::string::npos) << errLog();
    EXPECT_EQ(errLog().find("via SOCKS5 127.0.0.1:" + std::to_string(kOtherPort)), std::string::npos) << errLog();
    EXPECT_FALSE(other->wait(0ms).has_value()) << "B's server was killed";
}

TEST_F(HelperDaemonTwoUsers, AnotherUserRenamingTheUsersMarkerAwayKillsNothing)
{
    constexpr int kDefaultPort = 7897;
    // The folder as it was before installs made it sticky: B may rename A's files.
    fs::permissions(sim->path(kDataDir), fs::perms::all);
    markerOf(*userA, "port", std::to_string(kPort));
    // A's own server on the default port.
    const auto server = copyOfTheStandIn("/Users/Shared/webserver");
    const auto onDefault = startAs(*userA, {server, std::to_string(kDefaultPort)});
    installDaemon();
    std::this_thread::sleep_for(1s);
    const auto marker = sim->path(std::string(kDataDir) + "/port").string();
    ASSERT_TRUE(runAs(*userB, {"mv", marker, marker + ".away"}).succeeded());
    // Several looks without a marker.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(runAs(*userB, {"mv", marker + ".away", marker}).succeeded());
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(onDefault->wait(0ms).has_value()) << "A's server on the default port was killed\n" << errLog();
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

TEST_F(HelperDaemonTwoUsers, AnotherUsersLowerPidListenerOnIpv6DoesNotKeepTheUsersSessionDown)
{
    markerOf(*userA, "isTunMode");
    installDaemon();
    const auto other = startAs(*userB, {copyOfTheStandIn("/Users/Shared/b-listener"), "--ipv6", std::to_string(kPort)});
    const auto connected = startApp();
    ASSERT_LT(other->pid(), connected->pid()) << "B's listener must have the lower process id";
    EXPECT_TRUE(waitUntil([&] { return proxySetEverywhere(); }, 20s)) << errLog();
    EXPECT_FALSE(waitForTunSession().empty());
    EXPECT_FALSE(other->wait(0ms).has_value()) << "B's listener was killed";
}

TEST_F(HelperDaemonTwoUsers, TheUserIsServedWithin5sWhileAnotherHoldsManyDescriptors)
{
    installDaemon();
    // B: 40 processes with 20,000 descriptors each.
    const auto holder = copyOfTheStandIn("/Users/Shared/b-holder");
    std::vector<std::unique_ptr<Child>> holders;
    auto runAsB = userB->runAs();
    const std::string setpriv = runAsB.front();
    runAsB.erase(runAsB.begin());
    for (const char *word : {holder.c_str(), "--hold-descriptors", "20000"})
        runAsB.push_back(word);
    for (int i = 0; i < 40; ++i)
        holders.push_back(std::make_unique<Child>(setpriv, runAsB, sim->root()));
    for (const auto &child : holders)
        ASSERT_TRUE(waitUntil([&] { return child->output().find("listening") != std::string::npos; }, 60s))
            << child->errors();

    // Served: the daemon starts setting the proxy (what it then takes depends on
    // networksetup and the machine's load, not on B).
    const auto start = std::chrono::steady_clock::now();
    const auto connected = startApp();
    ASSERT_TRUE(waitUntil([&] { return errLog().find("Setting system proxy...") != std::string::npos; }, 60s))
        << errLog();
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "served " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the listener started, with B's 800,000 descriptors\n";
    EXPECT_LT(took, 5s) << errLog();
    EXPECT_TRUE(waitUntil([&] { return proxySetEverywhere(); }, 30s)) << errLog();
}

TEST_F(HelperDaemonTwoUsers, AKillReachesOnlyTheProcessThatHoldsTheSocket)
{
    // A's marker names the port; A's server there is not the product: it may be killed.
    // ps, when the daemon runs it, takes a second: the attacker's way to widen
    // the time between the look and the kill.
    writeFile(sim->path("/usr/bin/ps"),
              "#!/bin/sh\ntouch \"$VORN_SIM_ROOT/ps-ran\"\n/bin/sleep 1\nexec /usr/bin/ps \"$@\"\n");
    fs::permissions(sim->path("/usr/bin/ps"), fs::perms(0755));
    installDaemon();
    // A server whose worker shares its socket: the socket stays when the server ends.
    const auto server =
        startAs(*userA, {copyOfTheStandIn("/Users/Shared/webserver"), "--forked", std::to_string(kPort)});
    const pid_t pid = server->pid();
    std::smatch match;
    const auto said = server->output();
    ASSERT_TRUE(std::regex_search(said, match, std::regex("child=([0-9]+)")));
    const pid_t worker = static_cast<pid_t>(std::stol(match[1]));
    // Either the daemon is in the middle of its look, or it has killed the server already.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(sim->root() / "ps-ran") || server->wait(0ms).has_value(); }, 20s))
        << errLog();
    // The server ends and an unrelated process of A takes its process id.
    if (!server->wait(0ms)) {
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(server->wait(10s).has_value());
    }
    clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const gid_t group = userA->gid();
    const uid_t user = userA->uid();
    const long placed = ::syscall(SYS_clone3, &args, sizeof args);
    if (placed == 0) {
        if (::setgroups(1, &group) == 0 && ::setresgid(group, group, group) == 0 && ::setresuid(user, user, user) == 0)
            ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    ASSERT_EQ(placed, pid) << "could not place a process at the server's id: " << std::strerror(errno);
    std::this_thread::sleep_for(4s);
    int status = 0;
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(ended) << "the process that took the server's id was killed\n" << errLog();
    // The worker, when the daemon has not ended it (it ends by itself later).
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(worker) + "/exe", error).filename() == "webserver")
        ::kill(worker, SIGKILL);
}

// B links files into the markers' folder under the markers' names: a root file
// (empty, or holding a port) and a port marker of A's that A has since removed
// (B kept its inode by a link of its own). The folder is an older shared one
// (root's, writable by B's group, with or without the sticky bit), in which no
// marker counts (an install makes it anew, empty). A is connected on the
// default port with an unrelated server of its own on the port of its old
// marker: nothing of that changes and nothing is killed. (The files are ones
// B may read and write, as the machine lets nobody link other files.)
class HelperDaemonLinkedMarkers : public HelperDaemonTwoUsers, public ::testing::WithParamInterface<std::string> {};

TEST_P(HelperDaemonLinkedMarkers, AnotherUsersLinksChangeNothingOfTheUsersSessionAndKillNothing)
{
    constexpr int kDefaultPort = 7897;
    constexpr int kOldPort = 18080;
    constexpr int kRootPort = 19999;
    const auto data = sim->path(kDataDir);
    const auto &folder = GetParam();
    const auto shareTheFolder = [&] {
        ASSERT_EQ(::chown(data.c_str(), 0, userB->gid()), 0);
        fs::permissions(data, fs::perms(folder == "775" ? 0775 : 01775));
    };
    // B's own folder beside the markers, on the same file system.
    const auto own = sim->path("/Users/Shared/b");
    letEveryoneThrough(own);
    ASSERT_EQ(::chown(own.c_str(), userB->uid(), userB->gid()), 0);
    const auto rootFile = [&](const std::string &name, const std::string &content) {
        const auto file = sim->path("/Users/Shared/" + name);
        writeFile(file, content);
        fs::permissions(file, fs::perms(0666));
        return file.string();
    };
    const auto emptyRootFile = rootFile("root-empty", "");
    const auto rootPortFile = rootFile("root-port", std::to_string(kRootPort));
    // A's marker naming its old port, which B links to its own folder; then A removes it.
    removeMarker("port");
    markerOf(*userA, "port", std::to_string(kOldPort));
    fs::permissions(data / "port", fs::perms(0666));
    shareTheFolder();
    const auto kept = (own / "kept").string();
    const auto linked = runAs(*userB, {"ln", (data / "port").string(), kept});
    ASSERT_TRUE(linked.succeeded()) << linked.output;
    removeMarker("port");

    const auto server = startAs(*userA, {copyOfTheStandIn("/Users/Shared/webserver"), std::to_string(kOldPort)});
    installDaemon();
    const auto connected = startApp(kDefaultPort);
    // What differs from A's session in system-proxy mode on the default port.
    const auto changed = [&]() -> std::string {
        if (!sim->localProxySetOn(SimMac::defaultServices(), kDefaultPort))
            return "the proxy is not on the default port";
        if (sim->anyLocalProxyOn(kRootPort) || sim->anyLocalProxyOn(kOldPort))
            return "a proxy on a port B named";
        if (!utunDevices().empty())
            return "a TUN device";
        if (server->wait(0ms) || connected->wait(0ms))
            return "a process of A's ended";
        if (errLog().find("[socks5] killing") != std::string::npos)
            return "a kill";
        return {};
    };
    const auto unchanged = [&] { return changed().empty(); };
    ASSERT_TRUE(waitUntil(unchanged, 30s)) << "A's session did not come up: " << changed() << "\n" << errLog();

    struct Link {
        const char *name;
        std::string file;
    };
    for (const Link &link : {Link{"disabledSystemProxy", emptyRootFile}, Link{"isTunMode", emptyRootFile},
                             Link{"port", rootPortFile}, Link{"port", kept}}) {
        const auto what = std::string(link.name) + " linked to " + link.file;
        shareTheFolder();
        const auto made = runAs(*userB, {"ln", link.file, (data / link.name).string()});
        ASSERT_TRUE(made.succeeded()) << what << ": " << made.output;
        // Six ticks of the daemon, each seeing A's session as it was.
        const auto end = std::chrono::steady_clock::now() + 3s;
        std::string change;
        while (change.empty() && std::chrono::steady_clock::now() < end) {
            change = changed();
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(change, "") << what << "\n" << errLog();
        fs::remove(data / link.name);
        ASSERT_TRUE(waitUntil(unchanged, 30s)) << what << ": A's session did not come back: " << changed() << "\n"
                                               << errLog();
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, HelperDaemonLinkedMarkers, ::testing::Values("775", "1775"), caseName);

// B gives A's markers second names in a folder of B's (B's ln with CAP_FOWNER
// alone, as anyone may link any file on a Mac, which does not protect hard
// links): A's session in TUN mode on A's port stays, with the proxy on A's
// port, and once A turns the automatic system proxy off, it stays off.
TEST_F(HelperDaemonTwoUsers, AnotherUsersSecondNamesForTheUsersMarkersChangeNothingOfTheSession)
{
    const auto data = sim->path(kDataDir);
    const auto own = sim->path("/Users/Shared/b");
    letEveryoneThrough(own);
    ASSERT_EQ(::chown(own.c_str(), userB->uid(), userB->gid()), 0);
    const auto secondName = [&](const std::string &name) {
        const auto made = userB->runHolding("fowner", {"ln", (data / name).string(), (own / name).string()});
        ASSERT_TRUE(made.succeeded()) << made.output;
    };
    // The session holds for six ticks of the daemon, the proxy as A wants it.
    const auto holds = [&](const std::string &device, bool proxy) {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            if (utunDevices() != std::vector<std::string>{device} || splitRoutesVia(device) != 16u ||
                !registered(device) || proxySetEverywhere() != proxy || anyProxyOnOurPort() != proxy)
                return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    };

    markerOf(*userA, "isTunMode");
    installDaemon();
    const auto connected = startApp();
    for (const char *name : {"port", "isTunMode"}) {
        const auto device = waitForTunSession();
        ASSERT_FALSE(device.empty()) << name;
        ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << name << "\n" << errLog();
        secondName(name);
        EXPECT_TRUE(holds(device, true)) << "B's second name for " << name << "\n" << errLog();
        fs::remove(own / name);
    }

    markerOf(*userA, "disabledSystemProxy");
    ASSERT_TRUE(waitUntil([&] { return !anyProxyOnOurPort(); })) << errLog();
    const auto device = waitForTunSession();
    ASSERT_FALSE(device.empty());
    secondName("disabledSystemProxy");
    EXPECT_TRUE(holds(device, false)) << "B's second name for disabledSystemProxy\n" << errLog();
    EXPECT_FALSE(connected->wait(0ms).has_value());
    EXPECT_EQ(errLog().find("[socks5] killing"), std::string::npos) << errLog();
}

// The install over an older folder (root's, B's group may write it, sticky)
// that holds what B left: a root file linked in as disabledSystemProxy, A's old
// port marker (naming a port where an unrelated server of A's listens) that B
// kept by a link and put back, B's own isTunMode, which kept A's app from
// writing its own, a FIFO, a link to a folder of B's and a folder. A's settings
// ask for TUN mode on A's port: at the connect right after the install, the UI
// code's marker writes make the TUN session run, with the proxy on A's port,
// and it stays so once the other names of the files B linked are gone.
TEST_F(HelperDaemonTwoUsers, AnInstallOverAnOlderFolderLeavesNothingOfAnotherUsersAndTunModeRunsRightAfterIt)
{
    constexpr int kOldPort = 18080;
    const auto data = sim->path(kDataDir);
    const auto own = sim->path("/Users/Shared/b");
    letEveryoneThrough(own);
    ASSERT_EQ(::chown(own.c_str(), userB->uid(), userB->gid()), 0);
    const auto rootsFile = sim->path("/Users/Shared/root-empty");
    writeFile(rootsFile, "");
    // A's settings, in a folder of A's.
    const auto home = sim->path("/Users/Shared/a");
    letEveryoneThrough(home);
    ASSERT_EQ(::chown(home.c_str(), userA->uid(), userA->gid()), 0);
    const auto preferences = home / "preferences.json";
    writeFile(preferences, "{\"desktop_tun_enabled\": true, \"proxy_port\": " + std::to_string(kPort) + "}");
    ASSERT_EQ(::chown(preferences.c_str(), userA->uid(), userA->gid()), 0);

    // The older folder, and A's old marker of which B keeps a name.
    removeMarker("port");
    markerOf(*userA, "port", std::to_string(kOldPort));
    ASSERT_EQ(::chown(data.c_str(), 0, userB->gid()), 0);
    fs::permissions(data, fs::perms(01775));
    // B's commands, holding CAP_FOWNER to link files of others.
    const auto b = [&](const std::string &command) {
        const auto ran =
            userB->runHolding("fowner", {"sh", "-c", command, "sh", data.string(), own.string(), rootsFile.string()});
        ASSERT_TRUE(ran.succeeded()) << command << ": " << ran.output;
    };
    b("ln \"$1/port\" \"$2/kept\"");
    removeMarker("port");
    b("ln \"$3\" \"$1/disabledSystemProxy\" && ln \"$2/kept\" \"$1/port\" && : >\"$1/isTunMode\" && "
      "mkfifo \"$1/fifo\" && ln -s \"$2\" \"$1/disabledTun\" && mkdir \"$1/b\" && : >\"$1/b/file\"");

    const auto server = startAs(*userA, {copyOfTheStandIn("/Users/Shared/webserver"), std::to_string(kOldPort)});
    installDaemon(vorn::platform::InstalledApp{app, userA->uid()});
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(data))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left by the install";

    // A's connect: the markers, then the core's listener.
    const auto wrote = runAs(*userA, {"env", "HOME=" + home.string(), VORN_CONNECT_MARKERS, preferences.string()});
    ASSERT_TRUE(wrote.succeeded()) << wrote.output;
    const auto connected = startApp();
    const auto device = waitForTunSession();
    ASSERT_FALSE(device.empty()) << "no TUN session right after the install";
    ASSERT_TRUE(waitUntil([&] { return proxySetEverywhere(); })) << errLog();

    // The other names of the files B linked go: nothing changes.
    fs::remove(rootsFile);
    fs::remove(own / "kept");
    EXPECT_TRUE(sessionStays(device, 3s)) << errLog();
    EXPECT_TRUE(proxySetEverywhere()) << errLog();
    EXPECT_FALSE(sim->anyLocalProxyOn(kOldPort));
    EXPECT_FALSE(server->wait(0ms).has_value()) << "A's server on its old port was killed\n" << errLog();
    EXPECT_FALSE(connected->wait(0ms).has_value());
}
