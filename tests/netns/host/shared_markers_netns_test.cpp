// The shared markers folder with two real users on one simulated Mac: A, the
// user that the install script records, and B, another staff user. The folder
// the install script makes (anew, whatever an older release's held) is A's own
// and empty, and B cannot put a name in it; and A's app, at its exit, puts A's
// proxy back whatever B did to the folder or to other names of A's markers.
// Runs as root (it adds the two users); it changes files of the simulated root
// only.
#include "macos/Runner/helper_service_manager.h"
#include "macos/Runner/system_proxy_manager.h"
#include "platform/process_runner.h"
#include "tests/support/local_user.h"
#include "tests/support/sim_mac.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vorn::host::HelperServiceManager;
using vorn::host::kSharedMarkerDirectory;
using vorn::test::LocalUser;

constexpr int kDefaultPort = 7897;
constexpr int kOtherPort = 18080;

class SharedMarkers : public vorn::test::SimMacTest {
protected:
    void SetUp() override
    {
        SimMacTest::SetUp();
        userA = std::make_unique<LocalUser>("a");
        userB = std::make_unique<LocalUser>("b");
        ASSERT_TRUE(userA->made()) << userA->why();
        ASSERT_TRUE(userB->made()) << userB->why();
        // Both users may pass through the simulated root to its folders.
        for (const auto &dir : {sim->root().parent_path(), sim->root()})
            fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
        const struct group *staffGroup = ::getgrnam("staff");
        ASSERT_NE(staffGroup, nullptr) << "this machine has no group staff";
        staff = staffGroup->gr_gid;
    }

    fs::path folder() const { return sim->path(kSharedMarkerDirectory); }

    static void own(const fs::path &path, uid_t user, gid_t group)
    {
        ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
    }
    static struct stat look(const fs::path &path)
    {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info;
    }

    // The markers folder as a release made it: owner, group and mode.
    void makeFolder(uid_t owner, gid_t group, mode_t mode) const
    {
        fs::remove_all(folder());
        fs::create_directories(folder());
        own(folder(), owner, group);
        ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
    }
    // A file of the user's holding text, outside the markers folder.
    fs::path fileOf(const LocalUser *user, const std::string &name, const std::string &text) const
    {
        const auto file = sim->path("/private/tmp") / name;
        vorn::test::writeFile(file, text);
        own(file, user ? user->uid() : 0, user ? user->gid() : 0);
        return file;
    }

    // B gives the file a second name (B's ln with CAP_FOWNER alone, as anyone
    // may link any file on a Mac, which does not protect hard links).
    void secondNameByB(const fs::path &file, const fs::path &name) const
    {
        const auto made = userB->runHolding("fowner", {"ln", file.string(), name.string()});
        ASSERT_TRUE(made.succeeded()) << made.output;
    }
    // A folder of B's beside the simulated root's others.
    fs::path foldersOfB() const
    {
        const auto dir = sim->path("/Users/Shared/b");
        fs::create_directories(dir);
        for (auto up = dir; up != sim->root(); up = up.parent_path())
            fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
        own(dir, userB->uid(), userB->gid());
        return dir;
    }

    // Runs the work in a process of A's (its own groups only) to its end; its exit status.
    int asA(const std::function<void()> &work) const
    {
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t group = userA->gid();
            if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(userA->uid(), userA->uid(), userA->uid()) != 0)
                ::_exit(90);
            work();
            ::_exit(0);
        }
        int status = 0;
        if (!vorn::test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return 98;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    }

    // The network preferences as A's app finds them: the web proxy of Wi-Fi set
    // to the port and on, the files A's app changes A's.
    void proxyOn(int port) const
    {
        sim->seed(vorn::macsim::ConfigBuilder::defaultMac());
        ASSERT_EQ(sim->networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", std::to_string(port)}).exitStatus, 0);
        ASSERT_TRUE(sim->anyLocalProxyOn(port));
        for (const auto &dir : {sim->path("/Library/Preferences/SystemConfiguration"), sim->root() / ".vorn-sim"}) {
            own(dir, userA->uid(), userA->gid());
            for (const auto &entry : fs::recursive_directory_iterator(dir))
                own(entry.path(), userA->uid(), userA->gid());
        }
    }

    std::unique_ptr<LocalUser> userA;
    std::unique_ptr<LocalUser> userB;
    gid_t staff = 0;
};

// Whatever folder it finds (none, or an older release's that every staff user
// could write, with what B left in it), the install script leaves the markers
// folder A's own, group staff, mode 755, and empty: B's names are gone (hard
// links of root's files and of an old marker of A's, B's own files, a FIFO, a
// link, a folder) and nothing they named is touched. B, a staff user, can then
// create no name in it: no file, no link to a file, no hard link of a file of B's.
TEST_F(SharedMarkers, TheInstallScriptMakesTheFolderTheRecordedUsersOwnAndEmptyAndNobodyElseCanPutANameInIt)
{
    vorn::test::TempDir bundle("vorn bundle");
    const auto helper = bundle / "vornhelper";
    vorn::test::writeFile(helper, "#!/bin/sh\nexit 0\n"); // its "install" is not what this test is about
    fs::permissions(helper, fs::perms(0755));
    const auto script = HelperServiceManager::installScript(helper.string(), vorn::host::ScriptProfile::simulated,
                                                            {"/Applications/Vorn VPN.app/vornapp", userA->uid()});
    const auto bsFile = fileOf(userB.get(), "b's file", "18080");
    // What B's names in an older folder stand for, outside it.
    const auto rootsFile = fileOf(nullptr, "root's file", "");
    const auto rootsPort = fileOf(nullptr, "root's port", "8080");
    const auto asOldPort = fileOf(userA.get(), "a's old port", "18080");
    const auto elsewhere = sim->path("/private/tmp/elsewhere");
    vorn::test::writeFile(elsewhere / "kept", "kept");
    const auto untouched = [&] {
        EXPECT_EQ(vorn::test::readFile(rootsFile), "");
        EXPECT_EQ(vorn::test::readFile(rootsPort), "8080");
        EXPECT_EQ(vorn::test::readFile(asOldPort), "18080");
        EXPECT_EQ(vorn::test::readFile(bsFile), "18080");
        EXPECT_EQ(vorn::test::readFile(elsewhere / "kept"), "kept");
    };

    const std::vector<std::pair<std::string, std::function<void()>>> found = {
        {"no folder", [&] { fs::remove_all(folder()); }},
        {"an older sticky folder with what B left in it",
         [&] {
             makeFolder(0, staff, 01775);
             fs::create_hard_link(rootsFile, folder() / "disabledSystemProxy");
             fs::create_hard_link(rootsPort, folder() / "tun");
             fs::create_hard_link(asOldPort, folder() / "port");
             fs::create_hard_link(bsFile, folder() / "port.b");
             vorn::test::writeFile(folder() / "isTunMode", "");
             own(folder() / "isTunMode", userB->uid(), userB->gid());
             ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0666), 0);
             fs::create_directory_symlink(elsewhere, folder() / "disabledTun");
             fs::create_directories(folder() / "b" / "deeper");
             fs::create_directory_symlink(elsewhere, folder() / "b" / "deeper" / "link");
             vorn::test::writeFile(folder() / "b" / "file", "");
             own(folder() / "b", userB->uid(), userB->gid());
         }},
        {"an older folder its group can write", [&] { makeFolder(0, staff, 0775); }},
    };
    for (const auto &[name, make] : found) {
        SCOPED_TRACE(name);
        make();
        ASSERT_TRUE(HelperServiceManager::runBashWithAdminPassword(script, vorn::host::kInstallPrompt, {}));
        const auto info = look(folder());
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, userA->uid());
        EXPECT_EQ(info.st_gid, staff);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(folder()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << "left in the folder";
        left.clear();
        for (const auto &entry : fs::directory_iterator(folder().parent_path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{folder().filename().string()}) << "left beside the folder";
        untouched();

        auto command = userB->runAs({staff});
        for (const std::string word :
             {"sh", "-c",
              ": >\"$1/isTunMode\" || ln -s /etc/hostname \"$1/disabledSystemProxy\" || ln \"$2\" \"$1/port.b\"", "sh"})
            command.push_back(word);
        command.push_back(folder().string());
        command.push_back(bsFile.string());
        const auto program = command.front();
        command.erase(command.begin());
        const auto tried = vorn::platform::runProcess(program, command);
        EXPECT_FALSE(tried.succeeded()) << "B created a name in A's markers folder";
        for (const char *planted : {"isTunMode", "disabledSystemProxy", "port.b"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / planted))) << planted;
    }
}

// A's app ends (its restore step at termination). Whatever B did to the folder,
// the port marker names no port of B's choosing: A's proxy on its port is
// switched off, and a proxy of another program of A's, on the port B's file
// names, is kept. A marker that is A's in A's own folder still counts.
TEST_F(SharedMarkers, TheAppsExitCleanUpPutsTheUsersProxyBackWhateverAnotherUserDidToTheFolder)
{
    struct Case {
        std::string name;
        std::function<void()> make;
        int appPort; // the port of A's app
    };
    const auto text = std::to_string(kOtherPort);
    const std::vector<Case> cases = {
        {"B took the name first in an older sticky folder",
         [&] {
             makeFolder(0, staff, 01775);
             fs::rename(fileOf(userB.get(), "b", text), folder() / "port");
         },
         kDefaultPort},
        {"B's marker in an older folder its group can write",
         [&] {
             makeFolder(0, staff, 0775);
             fs::rename(fileOf(userB.get(), "b", text), folder() / "port");
         },
         kDefaultPort},
        {"B linked a file of root's in an older sticky folder",
         [&] {
             makeFolder(0, staff, 01775);
             fs::create_hard_link(fileOf(nullptr, "root's", text), folder() / "port");
         },
         kDefaultPort},
        {"B put back an old marker of A's, kept by a link, with one link left",
         [&] {
             makeFolder(0, staff, 01775);
             const auto kept = fileOf(userA.get(), "a's old port", text);
             fs::create_hard_link(kept, folder() / "port");
             fs::remove(kept);
         },
         kDefaultPort},
        {"B's marker left in A's folder from before the install",
         [&] {
             makeFolder(userA->uid(), staff, 0755);
             fs::rename(fileOf(userB.get(), "b", text), folder() / "port");
         },
         kDefaultPort},
        {"A's own marker in A's own folder",
         [&] {
             makeFolder(userA->uid(), staff, 0755);
             fs::rename(fileOf(userA.get(), "a", text), folder() / "port");
         },
         kOtherPort},
        {"A's own marker, with a second name B gave it in a folder of B's",
         [&] {
             makeFolder(userA->uid(), staff, 0755);
             fs::rename(fileOf(userA.get(), "a", text), folder() / "port");
             fs::remove(foldersOfB() / "port");
             secondNameByB(folder() / "port", foldersOfB() / "port");
         },
         kOtherPort},
    };
    const auto exitCleanUp = [] { vorn::host::SystemProxyManager::shared().restoreAtTermination(); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        proxyOn(c.appPort);
        ASSERT_EQ(asA(exitCleanUp), 0);
        EXPECT_FALSE(sim->anyLocalProxyOn(c.appPort)) << "A's proxy was left on";
        if (c.appPort == kOtherPort)
            continue;
        // A's app is not connected; another program of A's has its proxy on the port B's file names.
        proxyOn(kOtherPort);
        ASSERT_EQ(asA(exitCleanUp), 0);
        EXPECT_TRUE(sim->anyLocalProxyOn(kOtherPort)) << "the proxy of another program of A's was switched off";
    }
}

} // namespace
