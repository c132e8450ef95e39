/*
 * Checks a JSON file of typed preferences: what is stored, how several holders share the file, and
 * which error each failure gives. Stores are opened with PreferencesStore::open, and changes reach
 * the file without a separate save call, so a second store on the same path can verify them.
 * Failures arrive as PreferencesError with a kind, which the helpers below turn into a value to
 * compare. Permission cases run through runUnprivileged, because root is not held back by mode
 * bits. The last test covers the default folder, which is derived from HOME.
 */
#include "platform/preferences_store.h"
#include "platform/user_folders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using vorn::platform::PreferencesError;
using vorn::platform::PreferencesErrorKind;
using vorn::platform::PreferencesStore;
using vorn::test::runUnprivileged;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::writeFile;

namespace {

// Runs the action and hands back a copy of its PreferencesError, as the caught object ends with
// the handler. Other exceptions pass through and fail the test. If nothing is thrown, the failure
// is recorded and a placeholder is returned so that the caller still has an object to examine.
template <typename F> PreferencesError errorOf(F &&action)
{
    try {
        action();
    } catch (const PreferencesError &error) {
        return error;
    }
    ADD_FAILURE() << "no PreferencesError";
    return PreferencesError(PreferencesErrorKind::io, "none");
}

// Packs the outcome into one int, the result type of the callbacks given to runUnprivileged: 1 for
// no exception, 2 for a foreign one, 10 plus the kind for a PreferencesError. The offset keeps the
// kinds apart from these codes and from the 3 used further down.
int kindCode(const std::function<void()> &action)
{
    try {
        action();
    } catch (const PreferencesError &error) {
        return 10 + static_cast<int>(error.kind());
    } catch (...) {
        return 2;
    }
    return 1;
}

constexpr int kAccessDenied = 10 + static_cast<int>(PreferencesErrorKind::accessDenied);

} // namespace

TEST(PreferencesStore, TypedValuesRoundTripAndRemoveInInsertionOrder)
{
    TempDir dir;
    const auto path = dir / "prefs/preferences.json";
    auto store = PreferencesStore::open(path);
    // A key that was never set is not an error; the result simply tests false.
    EXPECT_FALSE(store->getBool("desktop_tun_enabled"));
    store->setBool("desktop_tun_enabled", true);
    store->setInt("proxy_port", 8080);
    store->setString("proxy_mode", "global");
    // 2^40 does not fit into 32 bits, so the setter has to take the full 64-bit range.
    store->setInt("big", int64_t(1) << 40);
    // The result tells whether the key was there: true the first time, false once it is gone.
    EXPECT_TRUE(store->remove("big"));
    EXPECT_FALSE(store->remove("big"));

    // The first store is still open and was never told to save, so what is read here was written
    // by the setters themselves.
    auto again = PreferencesStore::open(path);
    EXPECT_EQ(again->getBool("desktop_tun_enabled"), true);
    EXPECT_EQ(again->getInt("proxy_port"), 8080);
    EXPECT_EQ(again->getString("proxy_mode"), "global");
    EXPECT_EQ(again->keys(), (std::vector<std::string>{"desktop_tun_enabled", "proxy_port", "proxy_mode"}));

    // Private file in a private folder, no temporary left behind.
    struct stat info {};
    // The folder "prefs" did not exist before, so its mode, like that of the file, is the store's
    // own doing.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto &entry : std::filesystem::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST(PreferencesStore, TwoHoldersOfOneFileKeepEachOthersChanges)
{
    TempDir dir;
    const auto path = dir / "preferences.json";
    auto app = PreferencesStore::open(path);
    // Both stores start from the same missing file, so each later change is made by a holder whose
    // view may be out of date.
    auto host = PreferencesStore::open(path);
    app->setBool("desktop_allow_lan_enabled", true);
    host->setString("vornapp.system_proxy.backup", "x");
    // If app wrote back its old view here, the backup key set by host would vanish and the remove
    // below would return false. If host did the same in that remove, proxy_port would be lost.
    app->setInt("proxy_port", 9000);
    EXPECT_TRUE(host->remove("vornapp.system_proxy.backup"));
    auto fresh = PreferencesStore::open(path);
    EXPECT_EQ(fresh->keys(), (std::vector<std::string>{"desktop_allow_lan_enabled", "proxy_port"}));
    // Another holder's removal has to be gone from this view after a reload, not just additions
    // picked up.
    app->reload();
    EXPECT_FALSE(app->containsKey("vornapp.system_proxy.backup"));
}

TEST(PreferencesStore, ErrorKindsAreToldApart)
{
    TempDir dir;
    // A file of the wrong shape.
    writeFile(dir / "array.json", "[1, 2]");
    auto shape = errorOf([&] { PreferencesStore::open(dir / "array.json"); });
    EXPECT_EQ(shape.kind(), PreferencesErrorKind::format);
    EXPECT_STREQ(shape.what(), "FormatException: the preferences file holds a JSON array instead of an object");

    // A cut-off file: the offset is told, never the content.
    writeFile(dir / "cut.json", R"({"saved_login_email": "user@example.test", "token": "s3cr3t)");
    auto cut = errorOf([&] { PreferencesStore::open(dir / "cut.json"); });
    EXPECT_EQ(cut.kind(), PreferencesErrorKind::format);
    EXPECT_EQ(std::string(cut.what()).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(std::string(cut.what()).find("example"), std::string::npos);
    EXPECT_NE(std::string(cut.what()).find("offset"), std::string::npos);

    // A value of the wrong type.
    writeFile(dir / "typed.json", R"({"proxy_port": "8080", "desktop_tun_enabled": 1})");
    // Opening succeeds because types are checked when a value is read, not when the file is
    // parsed. Nothing is converted: the text "8080" is no int and the number 1 is no bool.
    auto typed = PreferencesStore::open(dir / "typed.json");
    EXPECT_EQ(errorOf([&] { typed->getInt("proxy_port"); }).kind(), PreferencesErrorKind::typeMismatch);
    EXPECT_EQ(errorOf([&] { typed->getBool("desktop_tun_enabled"); }).kind(), PreferencesErrorKind::typeMismatch);
    EXPECT_EQ(typed->getString("proxy_port"), "8080");

    // A folder that is a file: a failure that is not an access refusal.
    writeFile(dir / "plainfile", "");
    // A path that runs through a regular file fails with ENOTDIR, and the system's error number
    // must be kept in the exception.
    auto io = errorOf([&] { PreferencesStore::open(dir / "plainfile/preferences.json"); });
    EXPECT_EQ(io.kind(), PreferencesErrorKind::io);
    EXPECT_EQ(io.osError(), ENOTDIR);
}

TEST(PreferencesStore, ReadOnlyFolderAndUnreadableFileAreAccessDenied)
{
    TempDir dir;
    // The other user has to be able to walk through the temporary folder to reach the files
    // inside.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto folder = dir / "ro";
    writeFile(folder / "preferences.json", R"({"proxy_port": 8080})");
    ::chmod((folder / "preferences.json").c_str(), 0644);
    ::chmod(folder.c_str(), 0555);
    EXPECT_EQ(runUnprivileged([&] {
                  // Reading must still work in a folder closed to writing. The separate code 3
                  // shows a failed read, so it cannot be taken for the refused write that is
                  // expected.
                  auto store = PreferencesStore::open(folder / "preferences.json");
                  if (store->getInt("proxy_port") != 8080)
                      return 3;
                  return kindCode([&] { store->setInt("proxy_port", 1); });
              }),
              kAccessDenied);

    // The folder stays searchable with 0755, so the refusal comes from the file's own mode 0000.
    writeFile(dir / "closed/preferences.json", "{}");
    ::chmod((dir / "closed").c_str(), 0755);
    ::chmod((dir / "closed/preferences.json").c_str(), 0000);
    EXPECT_EQ(
        runUnprivileged([&] { return kindCode([&] { PreferencesStore::open(dir / "closed/preferences.json"); }); }),
        kAccessDenied);
}

TEST(UserFolders, AppSupportFolderFollowsHome)
{
    TempDir dir;
    {
        // The inner block ends this override before HOME is set a second time.
        ScopedEnv home("HOME", dir.path().string());
        EXPECT_EQ(vorn::platform::appSupportFolder(), dir / "Library/Application Support/vornapp");
        EXPECT_EQ(PreferencesStore::defaultPath(), dir / "Library/Application Support/vornapp/preferences.json");
    }
    // With an empty HOME one function returns an empty path instead of a relative one, while the
    // other puts the same subfolders under the temporary directory.
    ScopedEnv empty("HOME", "");
    EXPECT_TRUE(vorn::platform::appSupportFolder().empty());
    EXPECT_EQ(vorn::platform::appSupportFolderOrTemp(),
              std::filesystem::temp_directory_path() / "Library/Application Support/vornapp");
}
