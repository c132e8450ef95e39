/*
 * Checks how the helper works out its data directory, port, modes, paths and log level. The
 * fixture sets VORN_SIM_ROOT to a temporary directory, so the marker files a test writes there are
 * the ones the functions under test find. Build settings are swapped through a scoped object for
 * one case at a time. Since files and settings are read again on each call, the tables can
 * rearrange both between rows without a restart.
 */
#include "helper/buildconfig/config.h"
#include "helper/buildconfig/config_path.h"
#include "helper/loglevel.h"
#include "platform/mac_path.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn::helper;
using namespace vorn::helper::buildconfig;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;

namespace {

class HelperConfig : public ::testing::Test {
protected:
    TempDir root{"helper config"};
    // Declared after root because it takes its path from there: members are set up in this order
    // and torn down in reverse, so the variable is put back before the directory goes.
    ScopedEnv simRoot{"VORN_SIM_ROOT", root.path().string()};
    std::filesystem::path dataDir() const { return root.path() / "Library/Application Support/vornapp"; }

    // Creates the data directory first, so a row needs no set-up of its own. Binary mode keeps
    // line ends exactly as given.
    void write(const std::string &name, const std::string &content)
    {
        std::filesystem::create_directories(dataDir());
        std::ofstream(dataDir() / name, std::ios::binary) << content;
    }
    // An empty file is enough where only the existence of a marker counts.
    void touch(const std::string &name) { write(name, ""); }
};

} // namespace

TEST_F(HelperConfig, DataDirWithTheDefaults)
{
    EXPECT_EQ(DataDir(), dataDir());
    // Replaces the fixture's value until the end of the test, so the expected path no longer has
    // the temporary root in front.
    ScopedEnv literal{"VORN_SIM_ROOT", ""};
    EXPECT_EQ(DataDir(), "/Library/Application Support/vornapp");
}

// The marker counts only if it holds a whole number from 1 to 65535, with blanks around it
// allowed; everything else falls back to 7897 without an error. Blanks have a limit too: 100 of
// them before a valid 8080 give the default.
TEST_F(HelperConfig, ListenPortFromThePortMarker)
{
    struct Case {
        const char *name;
        // Runs just before the check of its row, since every row needs different files in the same
        // place.
        std::function<void()> arrange;
        int port;
    };
    const std::vector<Case> cases = {
        {"no data directory", [] {}, 7897},
        {"no file", [&] { std::filesystem::create_directories(dataDir()); }, 7897},
        {"plain", [&] { write("port", "8080"); }, 8080},
        {"blanks and line end", [&] { write("port", "  8080\n"); }, 8080},
        {"highest", [&] { write("port", "65535"); }, 65535},
        {"zero", [&] { write("port", "0"); }, 7897},
        {"too high", [&] { write("port", "65536"); }, 7897},
        {"not a number", [&] { write("port", "80a"); }, 7897},
        {"negative", [&] { write("port", "-80"); }, 7897},
        {"empty", [&] { write("port", ""); }, 7897},
        {"huge digits", [&] { write("port", std::string(40, '9')); }, 7897},
        {"long padding", [&] { write("port", std::string(100, ' ') + "8080"); }, 7897},
    };
    for (const auto &c : cases) {
        // Takes the marker of the previous row away; otherwise the rows that expect the default
        // could read an old port.
        std::filesystem::remove_all(root.path() / "Library");
        c.arrange();
        EXPECT_EQ(ListenPort(), c.port) << c.name;
    }
    // The content would be a valid port, so 7897 shows that the file itself was refused and not
    // its text.
    for (const auto &hostile : vorn::test::hostileFiles("8080")) {
        std::filesystem::remove_all(root.path() / "Library");
        std::filesystem::create_directories(dataDir());
        hostile.place(dataDir() / "port");
        // Opening or reading some kinds of file can wait forever, so the call goes through a guard
        // that keeps the test from hanging.
        const auto port = vorn::test::readWithoutBlocking<int>(dataDir() / "port", [] { return ListenPort(); });
        EXPECT_EQ(port, 7897) << hostile.name;
    }
    std::filesystem::remove_all(root.path() / "Library");
    write("port", "8080");
    EXPECT_EQ(ListenPortStr(), "8080");
    EXPECT_EQ(ListenAddr(), "127.0.0.1:8080");
    EXPECT_EQ(SOCKS5ProxyURL(), "socks5://127.0.0.1:8080");
    write("port", "9090"); // never cached
    EXPECT_EQ(ListenPort(), 9090);
}

TEST_F(HelperConfig, DefaultListenPortSetting)
{
    // No marker file exists in this test, so the port comes from the build setting. A setting out
    // of range or not a number gives 57777, the last resort behind both.
    const std::vector<std::pair<std::string, int>> cases = {{"7897", 7897},   {" 1080 ", 1080}, {"0", 57777},
                                                            {"65536", 57777}, {"abc", 57777},   {"", 57777}};
    for (const auto &[setting, port] : cases) {
        auto values = BuildSettings::built();
        values.DefaultListenPort = setting;
        ScopedBuildSettings scoped(values);
        EXPECT_EQ(ListenPort(), port) << setting;
    }
    // An IPv6 host needs brackets, or its colons would run into the port.
    EXPECT_EQ(joinHostPort("::1", "7897"), "[::1]:7897");
}

TEST_F(HelperConfig, TunModeWithAndWithoutForcing)
{
    struct Case {
        const char *force;
        bool isTunMode;
        bool disabledTun;
        bool expected;
    };
    // There are two separate switches. Unless forced, the isTunMode marker alone decides and
    // disabledTun has no effect. When forced, the mode is on unless disabledTun exists, and
    // isTunMode has no effect. Only "true" forces, in any case and with blanks around it; "yes"
    // does not.
    const std::vector<Case> cases = {
        {"false", false, false, false}, {"false", true, false, true}, {"false", true, true, true},
        {"false", false, true, false},  {"TRUE", false, false, true}, {" true ", false, true, false},
        {"True", true, true, false},    {"yes", false, false, false},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(root.path() / "Library");
        std::filesystem::create_directories(dataDir());
        if (c.isTunMode)
            touch("isTunMode");
        if (c.disabledTun)
            std::filesystem::create_directories(dataDir() / "disabledTun"); // a directory counts too
        auto values = BuildSettings::built();
        values.ForceTunMode = c.force;
        ScopedBuildSettings scoped(values);
        EXPECT_EQ(IsTunMode(), c.expected) << c.force << " " << c.isTunMode << " " << c.disabledTun;
    }
    EXPECT_FALSE(SystemProxyDisabled());
    touch("disabledSystemProxy");
    EXPECT_TRUE(SystemProxyDisabled());
}

TEST(HelperConfigPath, ExpandsTemplatesInAnyLetterCase)
{
    const std::string pd = "/Library/Application Support";
    const std::string ad = "/Users/ann/Library/Application Support";
    // The result is cleaned after the replacement: "%AppData%//vornapp/./x/.." loses the double
    // slash, the dot and the x that ".." takes back. A template without its closing % is left
    // alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%programdata%/vornapp", pd + "/vornapp"},
        {"%PROGRAMDATA%/vornapp", pd + "/vornapp"},
        {"%ProgramData%/vornapp/", pd + "/vornapp"},
        {"%AppData%//vornapp/./x/..", ad + "/vornapp"},
        {"%appdata%/%programdata%", ad + pd},
        {"/opt/vorn", "/opt/vorn"},
        {"%programdata", "%programdata"},
    };
    for (const auto &[configPath, expected] : cases)
        EXPECT_EQ(expandConfigPath(configPath, pd, ad), expected) << configPath;
    EXPECT_EQ(replaceFold("aXbxc", "x", "-"), "a-b-c");
    // An empty search text matches everywhere, so it has to leave the input as it is instead of
    // looping.
    EXPECT_EQ(replaceFold("abc", "", "-"), "abc");
    // ".." cannot climb above the root: the second one in "/a/../../b" has nothing left to remove.
    EXPECT_EQ(cleanPath("/a/../../b//c/"), "/b/c");
}

TEST_F(HelperConfig, HomeFromTheUserDatabaseFirstAndAppDataUnderTheRoot)
{
    struct passwd *entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Copied at once, because getpwuid returns storage that a later call may overwrite.
    const std::string databaseHome = entry->pw_dir;
    // HOME points somewhere else on purpose, so the next check passes only if the user database is
    // asked first.
    ScopedEnv home{"HOME", "/somewhere/else"};
    EXPECT_EQ(userHomeDir(), databaseHome);
    EXPECT_EQ(
        appDataDir(),
        (root.path() / std::filesystem::path(databaseHome).relative_path() / "Library/Application Support").string());

    auto values = BuildSettings::built();
    values.ConfigPath = "%appdata%/vornapp";
    ScopedBuildSettings scoped(values);
    EXPECT_EQ(DataDir(), root.path() / std::filesystem::path(databaseHome).relative_path() /
                             "Library/Application Support/vornapp");
}

TEST_F(HelperConfig, EmptyConfigPathUsesTheDataDirName)
{
    auto values = BuildSettings::built();
    // Blanks count as empty here, so the last directory name changes from vornapp to vornhelper.
    values.ConfigPath = "  ";
    ScopedBuildSettings scoped(values);
    EXPECT_EQ(DataDir(), root.path() / "Library/Application Support/vornhelper");
}

TEST(HelperConfigValues, TunPrefixAndServicePrefix)
{
    EXPECT_EQ(TunIPv4Prefix(), "198.18");
    EXPECT_EQ(DarwinSCServicePrefix(), "vornapp-helper-");
    // The prefix is the first two octets. With fewer than two dots there is nothing to cut, so the
    // text comes back whole.
    for (const auto &[address, prefix] :
         std::vector<std::pair<std::string, std::string>>{{"10.1.2.3", "10.1"}, {"10", "10"}, {"10.1", "10.1"}}) {
        auto values = BuildSettings::built();
        values.DarwinTunIPv4 = address;
        ScopedBuildSettings scoped(values);
        EXPECT_EQ(TunIPv4Prefix(), prefix) << address;
    }
}

TEST(HelperLogLevel, ResolutionAndNormalisation)
{
    {
        ScopedEnv env{"HELPER_LOG_LEVEL", "debug"};
        // Resolving only picks the source and trims it, so the capital D survives; lower case
        // comes with normalising.
        EXPECT_EQ(resolveLogLevel("  Debug "), "Debug");
        EXPECT_EQ(resolveLogLevel("info"), "info"); // the flag wins
        EXPECT_EQ(resolveLogLevel("  "), "debug");
    }
    {
        ScopedEnv env{"HELPER_LOG_LEVEL", ""};
        ::unsetenv("HELPER_LOG_LEVEL");
        // With neither flag nor variable the helper stays silent.
        EXPECT_EQ(normalizeLogLevel(resolveLogLevel("")), "silent");
    }
    // Unknown words such as "verbose" or "warn" become info rather than silent, so a mistyped
    // level still gives output.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" Debug ", "debug"}, {"INFO", "info"},   {"verbose", "info"},  {"", "silent"},
        {"off", "silent"},    {"None", "silent"}, {"silent", "silent"}, {"warn", "info"}};
    for (const auto &[given, level] : cases)
        EXPECT_EQ(normalizeLogLevel(given), level) << given;
}

TEST(HelperLogLevel, EngineLevelIsExportedOnlyWhenUnsetAndNotSilent)
{
    ScopedEnv restore{"TUN2SOCKS_LOG_LEVEL", ""};
    ::unsetenv("TUN2SOCKS_LOG_LEVEL");
    configureLogging("silent");
    EXPECT_EQ(std::getenv("TUN2SOCKS_LOG_LEVEL"), nullptr);
    EXPECT_EQ(activeLogLevel(), "silent");

    // The exported value is the normalised one, in lower case.
    configureLogging("Info");
    EXPECT_STREQ(std::getenv("TUN2SOCKS_LOG_LEVEL"), "info");
    EXPECT_EQ(activeLogLevel(), "info");

    ::setenv("TUN2SOCKS_LOG_LEVEL", "warn", 1);
    // A level the user chose for the engine stays, while the helper's own level still changes.
    configureLogging("debug");
    EXPECT_STREQ(std::getenv("TUN2SOCKS_LOG_LEVEL"), "warn");
    EXPECT_EQ(activeLogLevel(), "debug");

    ::setenv("TUN2SOCKS_LOG_LEVEL", "  ", 1); // blank counts as unset
    configureLogging("info");
    EXPECT_STREQ(std::getenv("TUN2SOCKS_LOG_LEVEL"), "info");
    // Leaves logging silent for the tests that run after this one in the same process.
    configureLogging("silent");
}
