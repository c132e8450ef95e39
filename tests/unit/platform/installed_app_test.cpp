/*
 * Lays out a correct record under a temporary root, spoils one thing about it in each case, and
 * expects the reader to return either the app or nothing. Each case gets a fresh root, so changes
 * cannot add up. The ownership case asserts that chown succeeds, which takes root rights.
 */
#include "platform/installed_app.h"
#include "platform/mac_path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorn::platform;
namespace fs = std::filesystem;

// The record is read only through folders and a file that only root can change,
// none of them a link, walked from the simulated root.
TEST(InstalledAppRecord, ReadOnlyThroughRootsOwnFoldersWithoutLinks)
{
    const InstalledApp app{"/Applications/Vorn VPN.app/Contents/MacOS/vornapp", 501};
    struct Case {
        const char *name;
        std::function<void(const fs::path &folder)> change; // the record's folder
        bool read;
    };
    // The first case changes nothing. It shows that the layout itself is accepted, so a refusal in
    // the others comes from their change.
    const std::vector<Case> cases = {
        {"as the install script leaves it", [](const fs::path &) {}, true},
        {"the folder a link to a root-owned folder",
         [](const fs::path &folder) {
             // The real folder stays beside the link with its content, owner and mode, so only the
             // link can be the reason for the refusal. The next two cases work the same way.
             fs::rename(folder, folder.string() + ".d");
             fs::create_symlink("vornhelper.d", folder);
         },
         false},
        {"a folder above it a link",
         [](const fs::path &folder) {
             const auto library = folder.parent_path();
             fs::rename(library, library.string() + ".d");
             fs::create_symlink("Library.d", library);
         },
         false},
        {"the record a link",
         [](const fs::path &folder) {
             fs::rename(folder / "app.conf", folder / "real.conf");
             fs::create_symlink("real.conf", folder / "app.conf");
         },
         false},
        {"the folder writable by others", [](const fs::path &folder) { ::chmod(folder.c_str(), 0777); }, false},
        {"a folder above it owned by another user",
         [](const fs::path &folder) { ASSERT_EQ(::chown(folder.parent_path().c_str(), 4321, 4321), 0); }, false},
        {"the record writable by the group",
         [](const fs::path &folder) { ::chmod((folder / "app.conf").c_str(), 0664); }, false},
        {"the record a folder",
         [](const fs::path &folder) {
             fs::remove(folder / "app.conf");
             fs::create_directory(folder / "app.conf");
         },
         false},
    };
    for (const auto &c : cases) {
        vorn::test::TempDir root{"installed app"};
        // Must be set before macPath is called. Declared after root, it is undone before the
        // folder is removed.
        vorn::test::ScopedEnv simRoot{kSimRootVariable, root.path().string()};
        const auto file = macPath(kInstalledAppRecord);
        fs::create_directories(file.parent_path());
        ::chmod(file.parent_path().c_str(), 0755);
        // The modes around this write are set by hand, since the umask would otherwise have a say
        // in them.
        vorn::test::writeFile(file, installedAppRecordText(app));
        ::chmod(file.c_str(), 0644);
        c.change(file.parent_path());
        EXPECT_EQ(readInstalledApp(file), c.read ? std::optional(app) : std::nullopt) << c.name;
    }
}
