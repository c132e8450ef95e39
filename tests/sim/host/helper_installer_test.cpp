// The helper installer over the simulated Mac, whose root path holds a blank,
// both quotes and a backslash: the install script run through the osascript,
// launchctl, chown, install, pgrep and pkill stand-ins with the real helper
// from the built bundle, the start step, the prompts and the answers of
// "ensureHelperService".
#include "macos/Runner/helper_service_manager.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "macsim/processes.h"
#include "platform/bundle.h"
#include "platform/installed_app.h"
#include "platform/text_forms.h"
#include "tests/support/sim_mac.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn::host;
namespace fs = std::filesystem;
using vorn::platform::sim::JournalEntry;

namespace {

using Argv = std::vector<std::string>;

class HelperInstaller : public vorn::test::SimMacTest {
protected:
    void SetUp() override
    {
        SimMacTest::SetUp();
        vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir());
        // These tests run in the machine's own network namespace, where the
        // helper's TUN mode cannot run (tests/netns/system has that case): the
        // installer is looked at as if it could.
        HelperServiceManager::setTunModeCheckForTesting([] { return true; });
    }
    void TearDown() override
    {
        HelperServiceManager::setTunModeCheckForTesting({});
        SimMacTest::TearDown();
        vorn::platform::Bundle::setMainForTesting({});
    }

    std::vector<JournalEntry> prompts() const { return sim->journal("osascript.prompt"); }

    std::vector<Argv> calls(std::string_view tool) const
    {
        std::vector<Argv> result;
        for (const auto &entry : sim->journal(tool))
            result.push_back(entry.argv);
        return result;
    }

    bool called(std::string_view tool, const Argv &argv) const
    {
        const auto all = calls(tool);
        return std::find(all.begin(), all.end(), argv) != all.end();
    }

    std::string at(std::string_view macPath) const { return sim->path(macPath).string(); }

    static unsigned mode(const fs::path &path)
    {
        struct stat info = {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }
    static uid_t owner(const fs::path &path)
    {
        struct stat info = {};
        ::lstat(path.c_str(), &info);
        return info.st_uid;
    }

    void writeExecutable(std::string_view macPath, const std::string &text) const
    {
        const auto file = sim->path(macPath);
        fs::create_directories(file.parent_path());
        // Many of the root's programs are links to the machine's own: replace
        // the link, never write through it.
        std::error_code error;
        fs::remove(file, error);
        ASSERT_FALSE(fs::is_symlink(fs::symlink_status(file, error)));
        std::ofstream(file) << text;
        fs::permissions(file, fs::perms(0755));
    }
};

TEST_F(HelperInstaller, CleanMachineInstallsTheHelperAndTheJobRuns)
{
    ASSERT_FALSE(HelperServiceManager::jobFileExists());
    ASSERT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());

    ASSERT_EQ(prompts().size(), 1u);
    EXPECT_EQ(prompts()[0].argv[0], kInstallPrompt);
    EXPECT_TRUE(prompts()[0].argv[1].starts_with("set -e\n"));
    EXPECT_TRUE(HelperServiceManager::jobFileExists());
    EXPECT_TRUE(HelperServiceManager::isRunning());

    // Owners and modes as the stand-ins recorded them, and the files as they are.
    const auto shared = at(kSharedMarkerDirectory);
    const auto support = at(kHelperSupportDirectory);
    const auto helper = at(kHelperInstalledPath);
    // The markers folder, made anew beside its place, was given to the user before it took that place.
    const auto chowns = calls("chown");
    EXPECT_TRUE(std::any_of(chowns.begin(), chowns.end(), [&](const Argv &argv) {
        return argv.size() == 2 && argv[0] == std::to_string(::getuid()) + ":staff" &&
               argv[1].starts_with(shared + ".new.");
    }));
    EXPECT_TRUE(called("chown", {"root:wheel", support, support + "/logs"}));
    EXPECT_TRUE(called("install", {"-m", "755", "-o", "root", "-g", "wheel",
                                   (vorn::test::bundleDir() / "Contents/Resources/vornhelper").string(), helper}));
    EXPECT_EQ(mode(shared), 0755u);
    EXPECT_EQ(owner(shared), ::getuid());
    EXPECT_EQ(mode(support), 0755u);
    EXPECT_EQ(mode(support + "/logs"), 0755u);
    EXPECT_EQ(mode(helper), 0755u);
    // The application the helper is to trust: the program that installed it and its user.
    const auto record = at(vorn::platform::kInstalledAppRecord);
    EXPECT_EQ(mode(record), 0644u);
    const auto recorded = vorn::platform::readInstalledApp(record);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, HelperServiceManager::installingApp());
    EXPECT_EQ(recorded->executable, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(recorded->user, ::getuid());
    // Processes were looked for by full path only.
    for (const auto &argv : calls("pkill"))
        EXPECT_TRUE(std::find(argv.begin(), argv.end(), "-f") != argv.end()) << argv.back();

    // Running: true at once, without a prompt.
    EXPECT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
    EXPECT_EQ(prompts().size(), 1u);
}

// The markers folder of an older release (sticky, every staff user could write
// it) is made anew, the recorded user's, mode 755, with nothing of what it held;
// a link at its path stops the install before anything is changed, and nothing
// is made or changed through it.
TEST_F(HelperInstaller, TheMarkersFolderIsMadeAnewTheUsersOwnAndALinkAtItsPathIsRefused)
{
    const auto shared = sim->path(kSharedMarkerDirectory);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01775));
    std::ofstream(shared / "port") << "18080";
    ASSERT_TRUE(HelperServiceManager::runInstallWithAdminPassword());
    EXPECT_EQ(mode(shared), 0755u);
    EXPECT_EQ(owner(shared), ::getuid());
    EXPECT_TRUE(fs::is_empty(shared));
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared.parent_path()), fs::directory_iterator()), 1);

    fs::remove_all(shared);
    const auto elsewhere = sim->path("/private/tmp/elsewhere");
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0700));
    fs::create_directory_symlink(elsewhere, shared);
    const auto helperBefore = fs::last_write_time(at(kHelperInstalledPath));
    const auto chownsBefore = calls("chown").size();
    EXPECT_FALSE(HelperServiceManager::runInstallWithAdminPassword());
    EXPECT_EQ(calls("chown").size(), chownsBefore);
    EXPECT_TRUE(fs::is_symlink(shared));
    EXPECT_EQ(mode(elsewhere), 0700u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Stopped before anything changed: the installed helper still runs.
    EXPECT_EQ(fs::last_write_time(at(kHelperInstalledPath)), helperBefore);
    EXPECT_TRUE(HelperServiceManager::isRunning());
}

TEST_F(HelperInstaller, AStoppedJobIsStartedUnderItsOwnPromptAndACancelledPromptAnswersFalse)
{
    ASSERT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
    ASSERT_EQ(sim->launchctl({"bootout", std::string("system/") + kHelperLabel}).exitStatus, 0);
    sim->launchctl({"disable", std::string("system/") + kHelperLabel});
    ASSERT_FALSE(HelperServiceManager::isRunning());

    sim->setPromptAnswer("cancel");
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    ASSERT_EQ(prompts().size(), 2u);
    EXPECT_EQ(prompts()[1].argv[0], kStartPrompt);
    EXPECT_FALSE(HelperServiceManager::isRunning());

    // Accepted: the start step enables the disabled job, loads and starts it.
    sim->setPromptAnswer("accept");
    EXPECT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
    EXPECT_EQ(prompts().size(), 3u);
    EXPECT_TRUE(HelperServiceManager::isRunning());
}

// The job runs, but the helper's record names another program (the bundle was
// moved or renamed since it installed the helper, or another installation did)
// or is gone, or the markers folder is not the user's own: the helper would not
// serve this app, so it is installed anew under the install prompt, and the
// record then names this program.
TEST_F(HelperInstaller, ARecordThatNamesAnotherProgramOrNoneIsInstalledAnew)
{
    const auto self = HelperServiceManager::installingApp();
    const auto record = sim->path(vorn::platform::kInstalledAppRecord);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"moved bundle",
         [&] { sim->recordInstalledApp("/Applications/Old Vorn VPN.app/Contents/MacOS/vornapp", ::getuid()); }},
        {"another user", [&] { sim->recordInstalledApp(self.executable, ::getuid() + 1); }},
        {"no record", [&] { fs::remove(record); }},
        {"an older release's markers folder",
         [&] { fs::permissions(sim->path(kSharedMarkerDirectory), fs::perms(01775)); }},
        {"no markers folder", [&] { fs::remove_all(sim->path(kSharedMarkerDirectory)); }},
    };
    ASSERT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
    for (const auto &[name, change] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(HelperServiceManager::isRunning());
        change();
        const size_t before = prompts().size();
        EXPECT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
        ASSERT_EQ(prompts().size(), before + 1);
        EXPECT_EQ(prompts().back().argv[0], kInstallPrompt);
        EXPECT_EQ(vorn::platform::readInstalledApp(record), std::optional(self));
        EXPECT_TRUE(HelperServiceManager::markerFolderIsThisUsers());
        // Installed for this program: running, and no further prompt.
        EXPECT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
        EXPECT_EQ(prompts().size(), before + 1);
    }
}

TEST_F(HelperInstaller, ADisabledOverrideDoesNotKeepTheNewJobFromLoading)
{
    sim->launchctl({"disable", std::string("system/") + kHelperLabel});
    EXPECT_TRUE(HelperServiceManager::runInstallWithAdminPassword());
    EXPECT_TRUE(HelperServiceManager::isRunning());
}

TEST_F(HelperInstaller, NoPromptWithoutTheHelperInTheBundleAndFailuresAnswerFalse)
{
    vorn::test::TempDir bundle("vorn bundle");
    fs::create_directories(bundle / "Contents/Resources");
    vorn::platform::Bundle::setMainForTesting(bundle.path());
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    EXPECT_TRUE(prompts().empty());
    vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir());

    // A failing administrator prompt, an osascript that cannot start.
    sim->setPromptAnswer("fail");
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    EXPECT_FALSE(HelperServiceManager::jobFileExists());
    sim->setPromptAnswer("accept");
    sim->makeUnstartable(kAdministratorRunnerPath);
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    // A launchctl that cannot start reports nothing running.
    sim->makeUnstartable(kLaunchctlPath);
    EXPECT_FALSE(HelperServiceManager::isRunning());
}

TEST_F(HelperInstaller, AScriptThatSucceedsWithoutTheJobAnswersFalse)
{
    // The install script runs to its end, but the helper it installs writes no job file.
    vorn::test::TempDir bundle("vorn bundle");
    fs::create_directories(bundle / "Contents/Resources");
    std::ofstream(bundle / "Contents/Resources/vornhelper") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bundle / "Contents/Resources/vornhelper", fs::perms(0755));
    vorn::platform::Bundle::setMainForTesting(bundle.path());
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    ASSERT_EQ(prompts().size(), 1u);
    EXPECT_EQ(prompts()[0].argv[0], kInstallPrompt);
    EXPECT_FALSE(HelperServiceManager::jobFileExists());
    vorn::platform::Bundle::setMainForTesting(vorn::test::bundleDir());

    // The job file is there and the start script succeeds, but launchd never
    // reports the job running.
    ASSERT_TRUE(VpnTunnelHandler::ensureHelperServiceSync());
    ASSERT_EQ(sim->launchctl({"bootout", std::string("system/") + kHelperLabel}).exitStatus, 0);
    writeExecutable(kLaunchctlPath, "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(VpnTunnelHandler::ensureHelperServiceSync());
    EXPECT_EQ(prompts().back().argv[0], kStartPrompt);
    EXPECT_TRUE(HelperServiceManager::jobFileExists());
}

TEST_F(HelperInstaller, EarlierReleasesArePurgedAndAHelperIgnoringTermIsKilled)
{
    const std::string record = at("/private/tmp/uninstalled");
    writeExecutable("/Library/PrivilegedHelperTools/proxy_helper",
                    "#!/bin/sh\necho \"proxy_helper $1\" >> " + vorn::platform::shellQuote(record) + "\n");
    // A reverse-DNS-named helper whose name is too long for an exact match and that ignores TERM.
    const std::string stubborn = "/Library/PrivilegedHelperTools/com.vornpelto.vornhelper";
    writeExecutable(stubborn, "#!/bin/sh\n[ \"$1\" = uninstall ] && exit 0\ntrap '' TERM\n"
                              "while :; do /bin/sleep 0.05; done\n");
    const auto process = vorn::macsim::spawnDetached(sim->root(), sim->path(stubborn), {at(stubborn), "daemon"}, {});
    for (const char *plist :
         {"/Library/LaunchDaemons/com.drosen.helper.plist", "/Library/LaunchDaemons/com.vornpelto.main.helper.plist",
          "/Library/LaunchDaemons/VornDaemon.plist"})
        std::ofstream(sim->path(plist)) << "not loaded\n";
    writeExecutable("/Library/PrivilegedHelperTools/com.vornpelto.main.helper", "#!/bin/sh\n");
    // The script's waits are not what this test is about.
    writeExecutable("/bin/sleep", "#!/bin/sh\nexit 0\n");

    ASSERT_TRUE(HelperServiceManager::runInstallWithAdminPassword());

    for (const char *gone :
         {"/Library/LaunchDaemons/com.drosen.helper.plist", "/Library/LaunchDaemons/com.vornpelto.main.helper.plist",
          "/Library/LaunchDaemons/VornDaemon.plist", "/Library/PrivilegedHelperTools/proxy_helper",
          "/Library/PrivilegedHelperTools/com.vornpelto.main.helper", stubborn.c_str()})
        EXPECT_FALSE(fs::exists(sim->path(gone))) << gone;
    std::ifstream uninstalled(record);
    std::string line;
    std::getline(uninstalled, line);
    EXPECT_EQ(line, "proxy_helper uninstall");
    EXPECT_FALSE(vorn::macsim::isAlive(process));
    const auto pattern = "^" + HelperServiceManager::literalPattern(at(stubborn)) + "( |$)";
    EXPECT_TRUE(called("pkill", {"-TERM", "-f", pattern}));
    EXPECT_TRUE(called("pkill", {"-9", "-f", pattern}));
    EXPECT_TRUE(HelperServiceManager::isRunning());
}

} // namespace
