// The network configuration store, the stand-in networksetup and the
// preferences API over one simulated root.
#include "macsim/config_builder.h"
#include "platform/sc_preferences.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::SCPreferences;

// The golden files are read from the source tree, so an update run changes them in place there.
fs::path goldenDir()
{
    return sourceDir() / "tests" / "fixtures" / "networksetup";
}

// The Mac the golden outputs show: the default Mac after the commands listed in
// tests/fixtures/networksetup/README.md.
void makeGoldenMac(const SimMac &sim)
{
    // The VPN service comes from a second default Mac built only for this purpose. Its last
    // service is copied into the stored configuration, so the services already there keep their
    // ids.
    platform::NetworkConfigStore store = sim.store();
    store.update([](platform::NetworkConfig &config) {
        macsim::ConfigBuilder builder = macsim::ConfigBuilder::defaultMac();
        builder.vpn("Corp VPN");
        auto vpn = builder.build().services.back();
        config.services.push_back(vpn);
        // The order is a separate list of ids, so a new service has to be entered in both places.
        config.serviceOrder.push_back(vpn.id);
    });
    // The order matters for SOCKS: the server is set first and then switched off, which gives the
    // case of a disabled proxy that still has a server. The word Empty clears the bypass list of
    // Thunderbolt Bridge, for the case without any domains.
    const std::vector<std::vector<std::string>> commands = {
        {"-setnetworkserviceenabled", "Bluetooth PAN", "off"},
        {"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"},
        {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "7897"},
        {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
        {"-setproxybypassdomains", "Wi-Fi", "localhost", "*.local", "192.168.*"},
        {"-setproxybypassdomains", "Thunderbolt Bridge", "Empty"},
    };
    // The assertion macro needs a function that returns void, so this helper cannot return the
    // store or a result.
    for (const auto &command : commands)
        ASSERT_EQ(sim.networksetup(command).exitStatus, 0);
}

struct GoldenCase {
    const char *file;
    std::vector<std::string> args;
    int status;
};

// The states come from makeGoldenMac: no command there sets a secure web proxy on Wi-Fi, and the
// USB LAN service keeps its default bypass domains. The last case names a service that does not
// exist and expects status 4.
const GoldenCase kGoldenCases[] = {
    {"listallnetworkservices.txt", {"-listallnetworkservices"}, 0},
    {"listnetworkserviceorder.txt", {"-listnetworkserviceorder"}, 0},
    {"listallhardwareports.txt", {"-listallhardwareports"}, 0},
    {"getwebproxy-enabled.txt", {"-getwebproxy", "Wi-Fi"}, 0},
    {"getsecurewebproxy-never-set.txt", {"-getsecurewebproxy", "Wi-Fi"}, 0},
    {"getsocksfirewallproxy-disabled.txt", {"-getsocksfirewallproxy", "Wi-Fi"}, 0},
    {"getproxybypassdomains.txt", {"-getproxybypassdomains", "Wi-Fi"}, 0},
    {"getproxybypassdomains-default.txt", {"-getproxybypassdomains", "USB 10/100/1000 LAN"}, 0},
    {"getproxybypassdomains-none.txt", {"-getproxybypassdomains", "Thunderbolt Bridge"}, 0},
    {"not-recognized.txt", {"-getwebproxy", "Ethernet 9"}, 4},
};

TEST_F(SimMacTest, OutputsMatchTheGoldenFiles)
{
    makeGoldenMac(*sim);
    // The variable only has to exist; its value is not looked at. In that mode the outputs are
    // written instead of compared, and the exit status is the one thing still checked.
    const bool update = std::getenv("VORN_UPDATE_GOLDENS") != nullptr;
    for (const auto &golden : kGoldenCases) {
        SCOPED_TRACE(golden.file);
        const auto result = sim->networksetup(golden.args);
        EXPECT_EQ(result.exitStatus, golden.status);
        if (update)
            std::ofstream(goldenDir() / golden.file, std::ios::binary) << result.output;
        else
            EXPECT_EQ(result.output, readFile(goldenDir() / golden.file));
    }
}

TEST_F(SimMacTest, UnknownServiceIsRefusedByEveryServiceOption)
{
    // The generation moves with each write to the store, so an unchanged number at the end proves
    // that the refused set options wrote nothing.
    const auto before = sim->config().generation;
    // Each row has the service name as its second argument, which the expected message is built
    // from. The last row is the name of an existing service in lower case and shows that names are
    // matched by exact case.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-getwebproxy", "Nowhere"},
                                               {"-getsecurewebproxy", "Nowhere"},
                                               {"-getsocksfirewallproxy", "Nowhere"},
                                               {"-setwebproxy", "Nowhere", "127.0.0.1", "7897"},
                                               {"-setsecurewebproxystate", "Nowhere", "on"},
                                               {"-setproxybypassdomains", "Nowhere", "localhost"},
                                               {"-getproxybypassdomains", "Nowhere"},
                                               {"-setwebproxy", "wi-fi", "127.0.0.1", "7897"}}) {
        const auto result = sim->networksetup(args);
        EXPECT_NE(result.exitStatus, 0) << args[0];
        EXPECT_EQ(result.output, args[1] + " is not a recognized network service.\n");
    }
    EXPECT_EQ(sim->config().generation, before);
}

TEST_F(SimMacTest, SetOptionsWriteTheProxyKeysAndKeepOthers)
{
    ASSERT_EQ(sim->networksetup({"-setsecurewebproxy", "Lab's Wi-Fi", "h", "1"}).exitStatus, 4);
    ASSERT_EQ(sim->networksetup({"-setsecurewebproxy", "Wi-Fi", "proxy.example", "8443"}).exitStatus, 0);
    // Switching the proxy on without giving a server sets HTTPEnable alone, which is why HTTPProxy
    // is expected to be absent below.
    ASSERT_EQ(sim->networksetup({"-setwebproxystate", "Wi-Fi", "on"}).exitStatus, 0);
    ASSERT_EQ(sim->networksetup({"-setsocksfirewallproxystate", "Wi-Fi", "off"}).exitStatus, 0);
    // A port with trailing letters is refused as a whole and not read as 80. Had the command
    // written anything, the host "h" would show up as HTTPProxy at the end.
    EXPECT_NE(sim->networksetup({"-setwebproxy", "Wi-Fi", "h", "80a"}).exitStatus, 0);
    EXPECT_NE(sim->networksetup({"-setwebproxystate", "Wi-Fi", "maybe"}).exitStatus, 0);
    const Json proxies = sim->proxies("Wi-Fi");
    // No state command was sent for this proxy: setting its server also turns it on.
    EXPECT_EQ(proxies["HTTPSEnable"], 1);
    EXPECT_EQ(proxies["HTTPSProxy"], "proxy.example");
    EXPECT_EQ(proxies["HTTPSPort"], 8443);
    EXPECT_EQ(proxies["HTTPEnable"], 1);
    EXPECT_EQ(proxies["SOCKSEnable"], 0);
    EXPECT_EQ(proxies["FTPPassive"], 1) << "keys the tool does not set are kept";
    EXPECT_FALSE(proxies.contains("HTTPProxy"));
}

// Five commands go to each of ten services at once, each changing different keys of the same proxy
// dictionary. A writer that stored a copy read before another's change would drop that change, and
// a key would be missing at the end.
TEST_F(SimMacTest, FiftyConcurrentWritersLoseNothing)
{
    macsim::ConfigBuilder builder;
    for (int i = 0; i < 10; ++i)
        builder.ethernet("Port " + std::to_string(i), "en" + std::to_string(10 + i));
    sim->seed(builder);
    const auto before = sim->config().generation;

    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 10; ++i) {
        const std::string service = "Port " + std::to_string(i);
        const std::string n = std::to_string(i);
        // The values name both the service and the option, so one that lands in the wrong place is
        // noticed: Port 3 gets web-3 with 1003, secure-3 with 2003, socks-3 with 3003 and ftp-3
        // with 4003.
        commands.push_back({"-setwebproxy", service, "web-" + n, std::to_string(1000 + i)});
        commands.push_back({"-setsecurewebproxy", service, "secure-" + n, std::to_string(2000 + i)});
        commands.push_back({"-setsocksfirewallproxy", service, "socks-" + n, std::to_string(3000 + i)});
        commands.push_back({"-setftpproxy", service, "ftp-" + n, std::to_string(4000 + i)});
        commands.push_back({"-setproxybypassdomains", service, "bypass-" + n, "*.local"});
    }
    ASSERT_EQ(commands.size(), 50u);
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // The threads only count failures in an atomic, and the result is checked once after all have
    // been joined. The join also keeps the captured references valid for as long as a thread runs.
    for (const auto &command : commands)
        writers.emplace_back([&, command] {
            if (sim->networksetup(command).exitStatus != 0)
                ++failures;
        });
    for (auto &writer : writers)
        writer.join();
    EXPECT_EQ(failures, 0);

    const auto config = sim->config();
    // Each command must count as one write of its own, so merged or lost writes would leave the
    // number short of 50.
    EXPECT_EQ(config.generation, before + 50);
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        const Json proxies = sim->proxies("Port " + n);
        EXPECT_EQ(proxies["HTTPProxy"], "web-" + n);
        EXPECT_EQ(proxies["HTTPPort"], 1000 + i);
        EXPECT_EQ(proxies["HTTPSProxy"], "secure-" + n);
        EXPECT_EQ(proxies["SOCKSPort"], 3000 + i);
        EXPECT_EQ(proxies["FTPProxy"], "ftp-" + n);
        EXPECT_EQ(proxies["ExceptionsList"], Json::array({"bypass-" + n, "*.local"}));
    }
    // The writers really ran at the same time.
    const auto calls = sim->journal("networksetup");
    ASSERT_EQ(calls.size(), 50u);
    // For each call, counts the calls that were running at the moment it started. A call counts
    // itself, so a strictly serial run gives 1. With one call from 0 to 10 and another from 5 to
    // 15, the second counts 2.
    int maxOverlap = 0;
    for (const auto &a : calls)
        maxOverlap = std::max<int>(maxOverlap, std::count_if(calls.begin(), calls.end(), [&](const auto &b) {
                                       return b.start <= a.start && a.start < b.end;
                                   }));
    EXPECT_GT(maxOverlap, 1);
}

TEST_F(SimMacTest, PreferencesApiAndNetworksetupSeeEachOther)
{
    ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"}).exitStatus, 0);

    // The session is created after networksetup has finished, so that its first read already holds
    // the HTTP proxy.
    auto prefs = SCPreferences::create("vornapp");
    ASSERT_TRUE(prefs);
    // The argument asks to wait for the lock; with false the call gives up at once when another
    // session holds it.
    ASSERT_TRUE(prefs->lock(true));
    const auto services = prefs->copyAllServices();
    ASSERT_TRUE(services);
    ASSERT_EQ(services->size(), 4u);
    const auto &wifi = services->front();
    EXPECT_EQ(wifi.getName(), "Wi-Fi");
    EXPECT_TRUE(wifi.getEnabled());
    ASSERT_TRUE(wifi.getInterface());
    EXPECT_EQ(wifi.getInterface()->type(), platform::kSCNetworkInterfaceTypeIEEE80211);
    EXPECT_EQ(wifi.getInterface()->bsdName(), "en0");
    auto protocol = wifi.copyProtocol(platform::kSCNetworkProtocolTypeProxies);
    ASSERT_TRUE(protocol);
    // This is a copy: edits to it reach the session only through setConfiguration, and the store
    // only through commitChanges.
    Json configuration = protocol->getConfiguration().value();
    EXPECT_EQ(configuration[platform::kSCPropNetProxiesHTTPProxy], "127.0.0.1");
    EXPECT_EQ(configuration[platform::kSCPropNetProxiesHTTPPort], 7897);

    configuration[platform::kSCPropNetProxiesHTTPSEnable] = 1;
    configuration[platform::kSCPropNetProxiesHTTPSProxy] = "localhost";
    configuration[platform::kSCPropNetProxiesHTTPSPort] = 7897;
    ASSERT_TRUE(protocol->setConfiguration(configuration));
    // The order is commit, apply, unlock. The lock is held from before the read until after the
    // write, so no other writer can come between and make the commit fail.
    EXPECT_TRUE(prefs->commitChanges());
    EXPECT_TRUE(prefs->applyChanges());
    EXPECT_TRUE(prefs->unlock());

    const auto result = sim->networksetup({"-getsecurewebproxy", "Wi-Fi"});
    EXPECT_EQ(result.output, "Enabled: Yes\nServer: localhost\nPort: 7897\nAuthenticated Proxy Enabled: 0\n");
    // Neither side set the bypass list, so the default has to survive the whole dictionary being
    // read, changed and set again.
    EXPECT_EQ(sim->proxies("Wi-Fi")["ExceptionsList"], Json::array({"*.local", "169.254/16"}));
    const auto calls = sim->journal("SCPreferences");
    ASSERT_GE(calls.size(), 3u);
    // The last entry is the apply although unlock came after it, so unlocking leaves no entry in
    // the journal.
    EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"apply", "vornapp"}));
}

TEST_F(SimMacTest, StaleSessionCannotOverwriteAnotherWriter)
{
    auto prefs = SCPreferences::create("vornapp");
    ASSERT_TRUE(prefs);
    // Reading here without the lock fixes what the session knows before networksetup runs. With
    // the lock held, the command below would wait instead of changing the store.
    auto protocol = prefs->copyAllServices()->front().copyProtocol(platform::kSCNetworkProtocolTypeProxies);
    ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "other.example", "3128"}).exitStatus, 0);

    Json configuration = protocol->getConfiguration().value();
    configuration[platform::kSCPropNetProxiesSOCKSEnable] = 0;
    ASSERT_TRUE(protocol->setConfiguration(configuration));
    // The commit has to be refused and not merged: this configuration was read before
    // other.example was set, so storing it would erase that proxy.
    EXPECT_FALSE(prefs->commitChanges()) << "the session read the preferences before networksetup changed them";
    EXPECT_EQ(sim->proxies("Wi-Fi")["HTTPProxy"], "other.example");

    // A fresh session under the lock reads the change and keeps it.
    auto fresh = SCPreferences::create("vornapp");
    // The lock is taken before the services are read, so what is read cannot go stale before the
    // commit.
    ASSERT_TRUE(fresh->lock(true));
    auto freshProtocol = fresh->copyAllServices()->front().copyProtocol(platform::kSCNetworkProtocolTypeProxies);
    Json current = freshProtocol->getConfiguration().value();
    current[platform::kSCPropNetProxiesSOCKSEnable] = 0;
    ASSERT_TRUE(freshProtocol->setConfiguration(current));
    EXPECT_TRUE(fresh->commitChanges());
    fresh->unlock();
    EXPECT_EQ(sim->proxies("Wi-Fi")["HTTPProxy"], "other.example");
    EXPECT_EQ(sim->proxies("Wi-Fi")["SOCKSEnable"], 0);
}

namespace {

// Whether /proc/locks lists a request that waits for a lock on the file.
bool someoneWaitsForLock(const fs::path &file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // Only requests that are still waiting carry an arrow; lines of locks already held are
        // skipped. After the arrow come the kind, the advisory flag, the mode, the process id and
        // the file.
        const auto arrow = line.find("->");
        if (arrow == std::string::npos)
            continue;
        std::istringstream fields(line.substr(arrow + 2));
        std::string kind, advisory, mode, pid, device;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The last field joins device and inode, with the device numbers in hexadecimal and the
        // inode in decimal: 08:1f:5678 is major 8, minor 31, inode 5678. A line that does not
        // parse is passed over.
        if (fields >> kind >> advisory >> mode >> pid >> device &&
            std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 && major == ::major(info.st_dev) &&
            minor == ::minor(info.st_dev) && inode == info.st_ino)
            return true;
    }
    return false;
}

} // namespace

TEST_F(SimMacTest, PreferencesLockHoldsBackNetworksetup)
{
    auto prefs = SCPreferences::create("vornapp");
    ASSERT_TRUE(prefs->lock(true));
    auto other = SCPreferences::create("other");
    EXPECT_FALSE(other->lock(false)) << "a second session cannot take the held lock without waiting";
    const auto before = sim->config().generation;
    auto lockFile = sim->path(platform::kNetworkPreferencesPath);
    // Appends to the file name itself; the / operator would name an entry below the preferences
    // file instead.
    lockFile += ".lock";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        sim->networksetup({"-setwebproxystate", "Wi-Fi", "on"});
        done = true;
    });
    // The writer is seen waiting for the lock in the kernel's table of locks.
    ASSERT_TRUE(vorn::test::waitUntil([&] { return someoneWaitsForLock(lockFile); }));
    // Once the waiter is in the kernel's table, these two checks need no sleep: the command has
    // reached the lock and can neither have finished nor have written.
    EXPECT_FALSE(done);
    EXPECT_EQ(sim->config().generation, before);
    prefs->unlock();
    // The join has to come before the generation is read, since the command writes only after the
    // unlock. Exactly one write is expected from it.
    writer.join();
    EXPECT_EQ(sim->config().generation, before + 1);
}

TEST_F(SimMacTest, UnreadablePreferencesGiveNoSession)
{
    // Damaged content and, further down, an absent file both have to end in no session, not in an
    // empty configuration that a later commit could store.
    std::ofstream(sim->path(platform::kNetworkPreferencesPath), std::ios::trunc) << "{ not json";
    EXPECT_FALSE(SCPreferences::create("vornapp"));
    EXPECT_NE(sim->networksetup({"-listallnetworkservices"}).exitStatus, 0);
    fs::remove(sim->path(platform::kNetworkPreferencesPath));
    EXPECT_FALSE(SCPreferences::create("vornapp"));
}

TEST_F(SimMacTest, InotifyWatcherOnTheFolderSeesTheRename)
{
    const auto file = sim->path(platform::kNetworkPreferencesPath);
    // Non-blocking, so that a read without events returns at once; the waiting is left to poll.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The watch is on the folder because a rename puts a new inode under the name, and a watch on
    // the file would stay with the old one. It is set before any write, so the kernel queues
    // events until they are read.
    ASSERT_GE(inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

    // Waits up to two seconds for an event, then, once the rename has been seen, goes on with no
    // timeout until the queue is empty. Without that draining, events left from the first write
    // could satisfy the second check.
    auto sawRenameOnto = [&] {
        bool seen = false;
        pollfd pfd{fd, POLLIN, 0};
        // The bytes are read in place as inotify_event, so the buffer needs the alignment of that
        // type.
        alignas(inotify_event) char buffer[8192];
        while (poll(&pfd, 1, seen ? 0 : 2000) > 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t offset = 0; offset < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                // Other files in the folder and events for a closed file do not count: only a
                // rename onto the preferences file itself does.
                if ((event->mask & IN_MOVED_TO) && event->len && file.filename() == event->name)
                    seen = true;
                // Events vary in length: a fixed header of 16 bytes and then len bytes of padded
                // name. With a len of 32 the next event starts 48 bytes further on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    };
    ASSERT_EQ(sim->networksetup({"-setwebproxystate", "Wi-Fi", "off"}).exitStatus, 0);
    EXPECT_TRUE(sawRenameOnto());
    auto prefs = SCPreferences::create("vornapp");
    // The objects in this chain are temporary, but the change is kept in the session, which
    // commits it below.
    prefs->copyAllServices()->front().copyProtocol("Proxies")->setConfiguration(Json::object());
    ASSERT_TRUE(prefs->commitChanges());
    EXPECT_TRUE(sawRenameOnto());
    close(fd);
}

TEST_F(SimMacTest, FaultsFailDelayAndAreJournaled)
{
    platform::sim::Fault failing;
    failing.tool = "networksetup";
    // Each asterisk stands for one argument of whatever value, so the fault matches this command
    // for Wi-Fi with the host and port used below.
    failing.argv = {"-setwebproxy", "Wi-Fi", "*", "*"};
    failing.status = 7;
    failing.output = "injected failure\n";
    // Used up by the first matching call, so the same command succeeds when it is repeated.
    failing.times = 1;
    sim->addFault(failing);
    platform::sim::Fault slow;
    slow.tool = "networksetup";
    slow.argv = {"-listallhardwareports"};
    // No status is set with the delay, and the command is still expected to do its work and exit
    // with 0.
    slow.delayMs = 120;
    sim->addFault(slow);
    platform::sim::Fault commit;
    commit.tool = "SCPreferences";
    // The session's name is part of the match: commits by vornapp fail, while the one by the
    // session named other goes through.
    commit.argv = {"commit", "vornapp"};
    commit.status = 1;
    sim->addFault(commit);

    auto first = sim->networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"});
    EXPECT_EQ(first.exitStatus, 7);
    EXPECT_EQ(first.output, "injected failure\n");
    // A call that meets a failing fault must not do its work as well, so the store has no trace of
    // the proxy.
    EXPECT_FALSE(sim->proxies("Wi-Fi").contains("HTTPProxy"));
    EXPECT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"}).exitStatus, 0);
    EXPECT_EQ(sim->networksetup({"-listallhardwareports"}).exitStatus, 0);

    auto prefs = SCPreferences::create("vornapp");
    EXPECT_FALSE(prefs->commitChanges());
    EXPECT_TRUE(SCPreferences::create("other")->commitChanges());

    const auto calls = sim->journal("networksetup");
    // The journal is asked for one tool, so the SCPreferences calls are not counted. The call that
    // failed by injection is listed like the others, with its arguments and status.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"}));
    EXPECT_EQ(calls[0].status, 7);
    EXPECT_EQ(calls[1].status, 0);
    // Times are in microseconds, so the delay of 120 ms is at least 120000.
    EXPECT_GE(calls[2].end - calls[2].start, 120000);
    EXPECT_GT(calls[0].pid, 0);
}

TEST_F(SimMacTest, UnstartableToolCannotBeStarted)
{
    sim->makeUnstartable("/usr/sbin/networksetup");
    // A program that cannot be started is reported by an exception and not by an exit status, so
    // callers have to handle it apart from a command that ran and failed.
    EXPECT_THROW(sim->networksetup({"-listallnetworkservices"}), std::system_error);
}

TEST(SimMacRoot, StandInRefusesToRunWithoutARoot)
{
    TempDir dir("vorn-noroot");
    // The link gives the tool the name networksetup in a folder that belongs to no simulated root,
    // so its own location cannot lead it to one.
    fs::create_symlink(simToolProgram(), dir / "networksetup");
    platform::ProcessOptions options;
    // Takes the variable away from the child, so that a value in the environment of the test run
    // cannot supply a root.
    options.environment["VORN_SIM_ROOT"] = std::nullopt;
    const auto result =
        platform::runProcess((dir / "networksetup").string(), {"-setwebproxy", "Wi-Fi", "h", "1"}, options);
    EXPECT_EQ(result.exitStatus, 70);
    EXPECT_NE(result.output.find("no simulated Mac"), std::string::npos);
}

TEST(SimMacRoot, StandInFindsTheRootFromItsOwnPlace)
{
    // No fixture is used, so this simulated Mac lives and ends with the test.
    SimMac sim;
    platform::ProcessOptions options;
    options.environment["VORN_SIM_ROOT"] = std::nullopt;
    // With the variable gone, the path the tool is started by is what leads it to the root.
    // Reading the proxy back from this very Mac shows that it found the right one.
    const auto result = platform::runProcess(sim.path("/usr/sbin/networksetup").string(),
                                             {"-setwebproxy", "Wi-Fi", "10.0.0.1", "8080"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(sim.proxies("Wi-Fi")["HTTPProxy"], "10.0.0.1");
}

} // namespace
} // namespace vorn::test
