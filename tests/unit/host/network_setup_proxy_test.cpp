// The pure parts of the system-proxy code: the parsers of networksetup's outputs
// (fed with the simulated tool's golden outputs), the physical-device test, the
// command lines and their splitter, the configured port, the channel's argument
// rules and the single-instance lock test.
#include "macos/Runner/network_setup_proxy.h"
#include "macos/Runner/system_proxy_channel.h"
#include "macos/Runner/system_proxy_manager.h"
#include "platform/channels/encodable_value.h"
#include "platform/debug_log.h"
#include "platform/mac_path.h"
#include "platform/unique_fd.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorn::host;
using vorn::platform::EncodableMap;
using vorn::platform::EncodableValue;
using vorn::platform::MethodCall;
using vorn::platform::stringMap;

namespace {

std::string golden(const std::string &name)
{
    std::ifstream file(vorn::test::sourceDir() / "tests/fixtures/networksetup" / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return text.str();
}

TEST(NetworkSetupParsers, GoldenListingsGiveServicesPortsAndPhysicalServices)
{
    const auto services = NetworkSetupProxy::parseNetworkServiceListing(golden("listallnetworkservices.txt"));
    EXPECT_EQ(services, (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge", "Corp VPN"}));
    const auto ports = NetworkSetupProxy::parseHardwarePortListing(golden("listallhardwareports.txt"));
    EXPECT_EQ(ports, (HardwarePortMap{{"Wi-Fi", "en0"},
                                      {"USB 10/100/1000 LAN", "en5"},
                                      {"Bluetooth PAN", "en6"},
                                      {"Thunderbolt Bridge", "bridge0"}}));
    EXPECT_EQ(NetworkSetupProxy::physicalServices(services, ports),
              (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN"}));
}

TEST(NetworkSetupParsers, ListingsAndPortsEdgeCases)
{
    const auto services = NetworkSetupProxy::parseNetworkServiceListing(
        "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*USB LAN\n\n  Thunderbolt "
        "Bridge  \n");
    EXPECT_EQ(services, (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
    EXPECT_EQ(NetworkSetupProxy::physicalServices(services, {{"Wi-Fi", "en0"}, {"Thunderbolt Bridge", "en3"}}),
              std::vector<std::string>{"Wi-Fi"});

    // A device line without a port before it adds nothing; after a device line
    // the next one needs a port of its own; a later entry of a port replaces it.
    EXPECT_EQ(
        NetworkSetupProxy::parseHardwarePortListing("Device: en9\nHardware Port: Wi-Fi\nDevice: en0\nDevice: en1\n"
                                                    "Hardware Port: Wi-Fi\nDevice: en2\n"),
        (HardwarePortMap{{"Wi-Fi", "en2"}}));

    // A second service on one port (Wi-Fi 2), a renamed service, a virtual word.
    const HardwarePortMap ports{{"Wi-Fi", "en0"}, {"Company LAN", "en4"}, {"USB", "ppp0"}};
    EXPECT_EQ(NetworkSetupProxy::physicalServices({"Wi-Fi 2", "Office", "Company LAN", "USB", "Wi-Fi"}, ports),
              std::vector<std::string>{"Wi-Fi"});
}

TEST(NetworkSetupParsers, ProxyReadings)
{
    struct Case {
        std::string output;
        ProxyReading expected;
    };
    const std::vector<Case> cases = {
        {golden("getwebproxy-enabled.txt"), {true, "127.0.0.1", 7897}},
        {golden("getsecurewebproxy-never-set.txt"), {false, "", 0}},
        {golden("getsocksfirewallproxy-disabled.txt"), {false, "127.0.0.1", 7897}},
        {"Enabled: YES\nServer: proxy.lan\nPort: abc\n", {true, "proxy.lan", 0}},
        {"Enabled: No\nServer: a\n", {false, "a", 0}},
        {"", {false, "", 0}},
        {"Enabled: Yes\nPort: +8080\nPort: -2\n", {true, "", -2}},
        {"enabled: Yes\nAuthenticated Proxy Enabled: 1\n", {false, "", 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NetworkSetupProxy::parseProxyOutput(c.output), c.expected) << c.output;
}

TEST(NetworkSetupParsers, OutputThatIsNotUtf8CountsAsEmpty)
{
    EXPECT_EQ(NetworkSetupProxy::decodeOutput("  Wi-Fi\n"), "Wi-Fi");
    EXPECT_EQ(NetworkSetupProxy::decodeOutput("Wi-Fi \xe2\x80\x94 office\n"), "Wi-Fi \xe2\x80\x94 office");
    EXPECT_EQ(NetworkSetupProxy::decodeOutput("Wi-Fi\xff\n"), "");
    EXPECT_EQ(NetworkSetupProxy::decodeOutput("\xc0\xaf"), ""); // an overlong form
}

TEST(NetworkSetupParsers, PhysicalDevices)
{
    for (const auto *device : {"en0", "EN7", "wlan1"})
        EXPECT_TRUE(NetworkSetupProxy::isPhysicalBSDInterface(device)) << device;
    for (const auto *device : {"lo0", "utun3", "bridge0", "gif0", "stf0", "awdl0", "llw0", "ppp0", "ap1", ""})
        EXPECT_FALSE(NetworkSetupProxy::isPhysicalBSDInterface(device)) << device;
}

TEST(ProxyCommands, LinesAndTheirSplitting)
{
    EXPECT_EQ(ProxyCommandBuilder::enableCommands("Wi-Fi", "127.0.0.1", 7897),
              (std::vector<std::string>{"/usr/sbin/networksetup -setwebproxy 'Wi-Fi' '127.0.0.1' 7897",
                                        "/usr/sbin/networksetup -setsecurewebproxy 'Wi-Fi' '127.0.0.1' 7897",
                                        "/usr/sbin/networksetup -setwebproxystate 'Wi-Fi' on",
                                        "/usr/sbin/networksetup -setsecurewebproxystate 'Wi-Fi' on"}));
    EXPECT_EQ(ProxyCommandBuilder::disableCommands("Lab's Wi-Fi"),
              (std::vector<std::string>{"/usr/sbin/networksetup -setwebproxystate 'Lab'\\''s Wi-Fi' off",
                                        "/usr/sbin/networksetup -setsecurewebproxystate 'Lab'\\''s Wi-Fi' off",
                                        "/usr/sbin/networksetup -setsocksfirewallproxystate 'Lab'\\''s Wi-Fi' off"}));

    EXPECT_EQ(SystemProxyManager::splitNetworkSetupCommand(ProxyCommandBuilder::disableCommands("Wi-Fi")[0]),
              (std::vector<std::string>{"-setwebproxystate", "Wi-Fi", "off"}));
    EXPECT_EQ(SystemProxyManager::splitNetworkSetupCommand("networksetup -setwebproxystate 'Wi-Fi' off"),
              std::vector<std::string>{"networksetup -setwebproxystate 'Wi-Fi' off"});
    EXPECT_EQ(SystemProxyManager::splitNetworkSetupCommand("/usr/sbin/networksetup   -a  'b  c'  "),
              (std::vector<std::string>{"-a", "b  c"}));

    // Whatever the name and host, the splitter answers what the builder quoted.
    for (const std::string name : {"Lab's Wi-Fi", "USB 10/100/1000 LAN", "a''b", "back\\slash 'quoted'", "'"}) {
        const auto lines = ProxyCommandBuilder::enableCommands(name, "it's.local", 8080);
        EXPECT_EQ(SystemProxyManager::splitNetworkSetupCommand(lines[0]),
                  (std::vector<std::string>{"-setwebproxy", name, "it's.local", "8080"}))
            << name;
        EXPECT_EQ(SystemProxyManager::splitNetworkSetupCommand(lines[3]),
                  (std::vector<std::string>{"-setsecurewebproxystate", name, "on"}))
            << name;
    }
}

TEST(SystemProxyPort, MarkerFileReadings)
{
    vorn::test::TempDir root;
    vorn::test::ScopedEnv simRoot(vorn::platform::kSimRootVariable, root.path().string());
    EXPECT_EQ(SystemProxyManager::readConfiguredProxyPort(), 7897); // missing
    const auto marker = vorn::platform::macPath(kProxyPortMarkerPath);
    std::filesystem::create_directories(marker.parent_path());
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"8080", 8080},  {" 9090\n", 9090}, {"+1080", 1080}, {"65535", 65535}, {"0", 7897},
        {"70000", 7897}, {"abc", 7897},     {"", 7897},      {"-1", 7897},     {"80 80", 7897},
    };
    for (const auto &[text, port] : cases) {
        std::ofstream(marker, std::ios::trunc) << text;
        EXPECT_EQ(SystemProxyManager::readConfiguredProxyPort(), port) << text;
    }
    // The folder is writable by the desktop user: what it puts there must not
    // hang or exhaust the launch clean-up.
    for (const auto &hostile : vorn::test::hostileFiles("8080")) {
        std::filesystem::remove_all(marker);
        std::filesystem::remove_all(marker.string() + ".target");
        hostile.place(marker);
        const auto port = vorn::test::readWithoutBlocking<int64_t>(
            marker, [] { return SystemProxyManager::readConfiguredProxyPort(); });
        EXPECT_EQ(port, 7897) << hostile.name;
    }
}

// The clean-ups switch off what they take for this program's proxy: a port
// marker that another user can have put there (a name taken first in a folder
// others can write, a folder that is not this user's) names nothing, and the
// reason is said once while it lasts. A second name that anyone gives this
// user's marker elsewhere changes nothing.
TEST(SystemProxyPort, OnlyAMarkerNobodyElseCanHavePutThereCounts)
{
    namespace fs = std::filesystem;
    vorn::test::TempDir root;
    vorn::test::ScopedEnv simRoot(vorn::platform::kSimRootVariable, root.path().string());
    const auto marker = vorn::platform::macPath(kProxyPortMarkerPath);
    const auto folder = marker.parent_path();
    const auto aside = root / "a second name";
    const uid_t other = ::geteuid() + 1000;
    struct Case {
        std::string name;
        std::function<void()> change;
        int port;
    };
    const std::vector<Case> cases = {
        {"a sticky folder others can write", [&] { fs::permissions(folder, fs::perms(01775)); }, 7897},
        {"a folder its group can write", [&] { fs::permissions(folder, fs::perms(0775)); }, 7897},
        {"another user's marker", [&] { ASSERT_EQ(::chown(marker.c_str(), other, other), 0); }, 7897},
        {"another user's folder", [&] { ASSERT_EQ(::chown(folder.c_str(), other, other), 0); }, 7897},
        {"a second name of the marker elsewhere",
         [&] {
             fs::remove(aside);
             fs::create_hard_link(marker, aside);
         },
         18080},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        std::ofstream(marker) << "18080";
        ASSERT_EQ(SystemProxyManager::readConfiguredProxyPort(), 18080);
        c.change();
        vorn::platform::DebugCapture capture;
        EXPECT_EQ(SystemProxyManager::readConfiguredProxyPort(), c.port);
        EXPECT_EQ(SystemProxyManager::readConfiguredProxyPort(), c.port);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), c.port == 7897 ? 1u : 0u);
        if (!lines.empty()) {
            EXPECT_TRUE(lines[0].starts_with("[SystemProxy] the port marker does not count (")) << lines[0];
        }
    }
}

TEST(SystemProxyArguments, EnableAndIsActiveRules)
{
    struct Case {
        EncodableValue arguments;
        bool valid;
    };
    const std::vector<Case> cases = {
        {EncodableValue(stringMap({{"host", "127.0.0.1"}, {"port", 7897}})), true},
        {EncodableValue(stringMap({{"host", "127.0.0.1"}, {"port", int64_t(65535)}})), true},
        {EncodableValue(stringMap({{"host", "127.0.0.1"}, {"port", 0}})), false},
        {EncodableValue(stringMap({{"host", "127.0.0.1"}, {"port", 65536}})), false},
        {EncodableValue(stringMap({{"host", "127.0.0.1"}, {"port", "7897"}})), false},
        {EncodableValue(stringMap({{"host", ""}, {"port", 7897}})), false},
        {EncodableValue(stringMap({{"port", 7897}})), false},
        {EncodableValue(), false},
        {EncodableValue(std::string("127.0.0.1:7897")), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string host;
        int64_t port = 0;
        EXPECT_EQ(SystemProxyHandler::validEnableArguments({"enable", cases[i].arguments}, host, port), cases[i].valid)
            << "case " << i;
    }

    vorn::test::TempDir root;
    vorn::test::ScopedEnv simRoot(vorn::platform::kSimRootVariable, root.path().string());
    EXPECT_EQ(SystemProxyHandler::activeTestPort({"isActive", EncodableValue(stringMap({{"port", 1080}}))}), 1080);
    EXPECT_EQ(SystemProxyHandler::activeTestPort({"isActive", EncodableValue(stringMap({{"port", -3}}))}), -3);
    EXPECT_EQ(SystemProxyHandler::activeTestPort({"isActive", EncodableValue(stringMap({{"port", "1080"}}))}), 7897);
    EXPECT_EQ(SystemProxyHandler::activeTestPort({"isActive", EncodableValue()}), 7897);
}

// A child process that holds an flock on the file until told to go.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path &file)
    {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        _pid = ::fork();
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
            char byte = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
        ::close(ready[0]);
        _release.reset(release[1]);
    }
    ~LockHolder()
    {
        _release.reset();
        ::waitpid(_pid, nullptr, 0);
    }

private:
    pid_t _pid = -1;
    vorn::platform::UniqueFd _release;
};

TEST(SystemProxyInstance, LockOfAnotherProcessMeansAnotherInstanceRuns)
{
    vorn::test::TempDir dir;
    vorn::test::ScopedEnv tmp("TMPDIR", dir.path().string() + "/");
    const auto file = SystemProxyManager::runningInstanceLockFile();
    EXPECT_EQ(file, dir.path() / "vornapp.pid.lock");
    EXPECT_FALSE(SystemProxyManager::lockHeldByAnotherProcess(file)); // missing
    std::ofstream(file) << "";
    EXPECT_FALSE(SystemProxyManager::lockHeldByAnotherProcess(file)); // nobody holds it
    EXPECT_TRUE(SystemProxyManager::isRunningInstance());

    // This process's own lock is no other instance.
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_FALSE(SystemProxyManager::lockHeldByAnotherProcess(file));
    ::close(fd);
    {
        LockHolder other(file);
        EXPECT_TRUE(SystemProxyManager::lockHeldByAnotherProcess(file));
        EXPECT_FALSE(SystemProxyManager::isRunningInstance());
        // The app shell may decide itself.
        SystemProxyManager::setRunningInstanceCheck([] { return true; });
        EXPECT_TRUE(SystemProxyManager::isRunningInstance());
        SystemProxyManager::resetForTesting();
    }
    EXPECT_FALSE(SystemProxyManager::lockHeldByAnotherProcess(file));
}

} // namespace
