/*
 * Checks the desktop settings in two places: the preferences file, and the marker files in a
 * shared folder that mirror some of them by their presence or content. The load and save functions
 * work through one store that is kept once it has loaded, so the tests reset it or open a second
 * one to see what really reached the disk. Saving the proxy settings also updates their markers,
 * while the TUN marker has a sync call of its own. Cases about refused access run their body
 * through runUnprivileged and bring the verdict back as a number, with 0 for success.
 */
#include "foundations_support.h"
#include "platform/debug_log.h"
#include "platform/preferences_store.h"

#include <sys/stat.h>

using namespace vorn;
using app::DesktopPrefs;
using platform::PreferencesError;
using platform::PreferencesErrorKind;

namespace {

class PrefsTest : public test::FoundationsTest {
protected:
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is missing. Any lstat failure reads as absent.
    bool marker(const char *name) const
    {
        struct stat info {};
        return ::lstat((shared() / name).c_str(), &info) == 0;
    }
    // Opens the file a second time beside the kept store, so expectations see what was written to
    // disk and not what the kept store holds in memory.
    std::shared_ptr<platform::PreferencesStore> freshStore() const
    {
        return platform::PreferencesStore::open(prefsFile());
    }
};

} // namespace

TEST_F(PrefsTest, LoaderAnswersForEachKindOfStore)
{
    // No file: an empty store, kept for the process.
    auto store = app::loadSharedPreferencesSafely();
    ASSERT_TRUE(store);
    // The shared pointers are compared, so an equal but newly built store would fail here.
    EXPECT_EQ(app::loadSharedPreferencesSafely(), store);
    // Without this the store kept above would answer, and the file written next would not be read.
    app::resetSharedPreferencesForTesting();

    // A file of the wrong shape: no store for this attempt, tried again next time.
    test::writeFile(prefsFile(), R"(["desktop_tun_enabled", true])");
    platform::DebugCapture capture;
    EXPECT_FALSE(app::loadSharedPreferencesSafely());
    EXPECT_TRUE(capture.contains("[Prefs] preferences store failed to load: FormatException"));
    // A malformed file is not the same as a refused one: the store is not marked unavailable,
    // which is why the load after the rewrite below succeeds.
    EXPECT_FALSE(app::sharedPreferencesUnavailableForTesting());
    // The root is a valid object, so loading works; only the port inside it has the wrong type,
    // text in place of a number.
    test::writeFile(prefsFile(), R"({"proxy_port": "8080"})");
    ASSERT_TRUE(app::loadSharedPreferencesSafely());

    // A value of the wrong type: the store loads, the typed read fails.
    try {
        // The text "8080" is neither converted to a number nor replaced by the default 7897: the
        // typed read throws, and the next line is reached only if it did not.
        DesktopPrefs::loadProxyPort();
        ADD_FAILURE() << "no type error";
    } catch (const PreferencesError &error) {
        EXPECT_EQ(error.kind(), PreferencesErrorKind::typeMismatch);
    }
}

TEST_F(PrefsTest, RefusedStoreIsGivenUpForTheProcess)
{
    test::writeFile(prefsFile(), R"({"desktop_system_proxy_auto_enabled": true})");
    ::chmod(prefsFile().c_str(), 0000);
    // Opens the folders from the file's own up to and including home, so the unprivileged run can
    // reach the file and the refusal comes from the file's mode 0000 alone.
    for (auto folder = prefsFile().parent_path(); folder != home.path().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0777);
    // Numbers 3 to 6 tell which step failed, and 0 says that all of them held.
    const int result = test::runUnprivileged([&] {
        if (app::loadSharedPreferencesSafely())
            return 3;
        if (!app::sharedPreferencesUnavailableForTesting())
            return 4;
        // Loads give defaults without asking again; saves touch nothing.
        ::chmod(prefsFile().c_str(), 0644); // would be readable now, but it is not asked
        // The stored proxy value is true, the same as the default, so it could not show by itself
        // whether the file was read; the empty store pointer does.
        if (app::loadSharedPreferencesSafely() || DesktopPrefs::loadSystemProxyAutoEnabled() != true ||
            DesktopPrefs::loadProxyPort() != 7897)
            return 5;
        DesktopPrefs::saveSystemProxyAutoEnabled(false);
        // With a working store, saving false creates this marker, as
        // MarkersFollowTheSettingsExactly shows. Its absence means that the save stopped before
        // the marker step.
        if (marker(app::kMarkerDisabledSystemProxy))
            return 6;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(PrefsTest, DefaultsLegacyFallbackAndStoredForms)
{
    // Nothing is stored yet, so these are the built-in defaults: tray icon and automatic system
    // proxy on, the other switches off, port 7897.
    EXPECT_FALSE(DesktopPrefs::loadTunEnabled());
    EXPECT_TRUE(DesktopPrefs::loadTrayIconVisible());
    EXPECT_FALSE(DesktopPrefs::loadAutoConnectOnLaunch());
    EXPECT_FALSE(DesktopPrefs::loadAllowLanEnabled());
    EXPECT_TRUE(DesktopPrefs::loadSystemProxyAutoEnabled());
    EXPECT_EQ(DesktopPrefs::loadProxyPort(), 7897);

    // The legacy key counts only while the current key is absent. The false stored two lines below
    // therefore wins, although the legacy key still says true.
    app::loadSharedPreferencesSafely()->setBool(app::kPrefLegacyWintunEnabled, true);
    EXPECT_TRUE(DesktopPrefs::loadTunEnabled());
    app::loadSharedPreferencesSafely()->setBool(app::kPrefTunEnabled, false);
    EXPECT_FALSE(DesktopPrefs::loadTunEnabled());

    // Defaults are kept by removing the key; the other value is stored.
    DesktopPrefs::saveTrayIconVisible(false);
    DesktopPrefs::saveAutoConnectOnLaunch(true);
    DesktopPrefs::saveAllowLanEnabled(true);
    DesktopPrefs::saveSystemProxyAutoEnabled(false);
    DesktopPrefs::saveProxyPort(8080);
    // The file is opened again here because the kept store would also show values that never
    // reached the disk.
    auto stored = freshStore();
    EXPECT_EQ(stored->getBool(app::kPrefTrayIconVisible), false);
    EXPECT_EQ(stored->getBool(app::kPrefAutoConnectOnLaunch), true);
    EXPECT_EQ(stored->getBool(app::kPrefAllowLanEnabled), true);
    EXPECT_EQ(stored->getBool(app::kPrefSystemProxyAutoEnabled), false);
    EXPECT_EQ(stored->getInt(app::kPrefProxyPort), 8080);

    DesktopPrefs::saveTrayIconVisible(true);
    DesktopPrefs::saveAutoConnectOnLaunch(false);
    DesktopPrefs::saveAllowLanEnabled(false);
    DesktopPrefs::saveSystemProxyAutoEnabled(true);
    // 7897 is the default port, so saving it explicitly removes the key just as the default
    // switches do.
    DesktopPrefs::saveProxyPort(7897);
    stored = freshStore();
    for (const char *key : {app::kPrefTrayIconVisible, app::kPrefAutoConnectOnLaunch, app::kPrefAllowLanEnabled,
                            app::kPrefSystemProxyAutoEnabled, app::kPrefProxyPort})
        EXPECT_FALSE(stored->containsKey(key)) << key;
}

TEST_F(PrefsTest, StoredPortOutsideTheRangeReadsAsDefault)
{
    // The values go straight into the store because the range is applied on reading. 65536 is one
    // above the highest port, and 1 << 33 is 8589934592, which does not fit in 32 bits.
    for (int64_t port : {int64_t(0), int64_t(-1), int64_t(65536), int64_t(1) << 33}) {
        app::loadSharedPreferencesSafely()->setInt(app::kPrefProxyPort, port);
        EXPECT_EQ(DesktopPrefs::loadProxyPort(), 7897) << port;
    }
    // The upper bound itself is still a valid port.
    app::loadSharedPreferencesSafely()->setInt(app::kPrefProxyPort, 65535);
    EXPECT_EQ(DesktopPrefs::loadProxyPort(), 65535);
}

TEST_F(PrefsTest, MarkersFollowTheSettingsExactly)
{
    // The first three fields are the settings to apply, the last three the markers expected from
    // them.
    struct Case {
        bool tun;
        bool systemProxyAuto;
        int port;
        bool isTunMode;
        // The sense is inverted: the marker exists when the automatic system proxy is off.
        bool disabledSystemProxy;
        const char *portFile; // nullptr: absent
    };
    // The third case, {true, false, 8080}, expects all three markers, with "8080" in the port
    // file. The port marker is absent for the default 7897 and for values outside 1 to 65535, such
    // as 0, 70000 and -5; the lowest and highest valid ports are both written.
    const Case cases[] = {
        {true, true, 7897, true, false, nullptr},    {false, true, 7897, false, false, nullptr},
        {true, false, 8080, true, true, "8080"},     {false, false, 1, false, true, "1"},
        {false, true, 65535, false, false, "65535"}, {false, true, 0, false, false, nullptr},
        {false, true, 70000, false, false, nullptr}, {true, true, -5, true, false, nullptr},
    };
    // The cases share one folder and run in order, so each one also has to undo what the previous
    // one left: the port file goes from "8080" to "1" to "65535" and is then removed for 0.
    for (const auto &c : cases) {
        DesktopPrefs::syncIsTunModeMarker(c.tun);
        DesktopPrefs::saveSystemProxyAutoEnabled(c.systemProxyAuto);
        DesktopPrefs::saveProxyPort(c.port);
        SCOPED_TRACE(std::to_string(c.port));
        EXPECT_EQ(marker(app::kMarkerIsTunMode), c.isTunMode);
        EXPECT_EQ(marker(app::kMarkerDisabledSystemProxy), c.disabledSystemProxy);
        EXPECT_EQ(marker(app::kMarkerPort), c.portFile != nullptr);
        if (c.portFile) {
            // The file holds the bare digits; even a trailing newline would fail the comparison.
            EXPECT_EQ(test::readFile(shared() / app::kMarkerPort), c.portFile);
            EXPECT_EQ(DesktopPrefs::loadProxyPort(), c.port);
        }
        // This marker speaks by its presence alone, so the file must be empty.
        if (c.isTunMode) {
            EXPECT_EQ(test::readFile(shared() / app::kMarkerIsTunMode), "");
        }
    }
    // A leftover "tun" goes with either TUN setting.
    for (bool tun : {true, false}) {
        // Written again in each round because the sync of the round before has removed it.
        test::writeFile(shared() / app::kMarkerLegacyTun, "");
        DesktopPrefs::syncIsTunModeMarker(tun);
        EXPECT_FALSE(marker(app::kMarkerLegacyTun));
        EXPECT_EQ(marker(app::kMarkerIsTunMode), tun);
    }
    // No temporary files are left in the shared folder.
    for (const auto &entry : std::filesystem::directory_iterator(shared()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST_F(PrefsTest, MarkersNeverFollowPlantedLinks)
{
    std::filesystem::create_directories(shared());
    const auto outside = home / "outside.txt";
    test::writeFile(outside, "keep");
    std::filesystem::create_symlink(outside, shared() / app::kMarkerPort);
    // The target does not exist. A writer that followed the link would create it, which the exists
    // check below would show.
    std::filesystem::create_symlink(home / "created-through-link", shared() / app::kMarkerDisabledSystemProxy);

    DesktopPrefs::syncPortMarker(8080);
    // The argument is the automatic proxy setting and not the marker's state: false asks for the
    // marker, true removes it.
    DesktopPrefs::syncDisabledSystemProxyMarker(false);
    EXPECT_EQ(test::readFile(outside), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(shared() / app::kMarkerPort));
    EXPECT_EQ(test::readFile(shared() / app::kMarkerPort), "8080");
    EXPECT_FALSE(std::filesystem::exists(home / "created-through-link"));

    DesktopPrefs::syncDisabledSystemProxyMarker(true); // removes the link itself
    EXPECT_FALSE(std::filesystem::is_symlink(shared() / app::kMarkerDisabledSystemProxy));
}

TEST_F(PrefsTest, LegacyMarkersMoveOnceFirstSourceWins)
{
    const auto perUser = appSupport();
    const auto core = perUser / "Core";
    // Both old folders hold a port. The one in Core comes first, so "9000" wins over "9100", and
    // both old files are removed.
    test::writeFile(core / "port", "9000");
    test::writeFile(perUser / "port", "9100");
    test::writeFile(perUser / "disabledSystemProxy", "");
    test::writeFile(core / "tun", "");
    std::filesystem::create_symlink("/etc/hostname", perUser / "isTunMode");

    DesktopPrefs::syncPortMarker(9000); // runs the migration first
    EXPECT_EQ(test::readFile(shared() / "port"), "9000");
    EXPECT_FALSE(std::filesystem::exists(core / "port"));
    EXPECT_FALSE(std::filesystem::exists(perUser / "port"));
    // Only the port is synced in this test, so this marker can have come from nowhere but the
    // migration.
    EXPECT_TRUE(marker("disabledSystemProxy"));
    EXPECT_FALSE(std::filesystem::exists(perUser / "disabledSystemProxy"));
    // The link is dropped, not carried; "tun" of Core becomes isTunMode.
    EXPECT_FALSE(std::filesystem::is_symlink(perUser / "isTunMode"));
    EXPECT_TRUE(marker("isTunMode"));
    // marker() also accepts a link, so it takes a second check to show that the new entry is not
    // one.
    EXPECT_FALSE(std::filesystem::is_symlink(shared() / "isTunMode"));
    EXPECT_FALSE(std::filesystem::exists(core / "tun"));

    // Once per process.
    test::writeFile(core / "port", "9200");
    DesktopPrefs::syncPortMarker(9000);
    EXPECT_TRUE(std::filesystem::exists(core / "port"));
}

TEST_F(PrefsTest, NoMigrationWithoutHomeButMarkersStillWritten)
{
    test::writeFile(appSupport() / "Core/isTunMode", "");
    // The old marker is put in place first. Without a home folder the migration leaves it where it
    // is, while the shared folder is still found and written.
    test::ScopedEnv noHome("HOME", "");
    DesktopPrefs::syncIsTunModeMarker(false);
    DesktopPrefs::syncPortMarker(8081);
    EXPECT_TRUE(std::filesystem::exists(appSupport() / "Core/isTunMode"));
    EXPECT_FALSE(marker("isTunMode"));
    EXPECT_EQ(test::readFile(shared() / "port"), "8081");
}

// A failed marker write leaves the helper going by something else than the
// settings: said every time, and in the log file once while the same failure lasts.
TEST_F(PrefsTest, SyncFailuresAreSaidInTheLogFileOnceWhileTheyLast)
{
    test::WithoutTestEnvironment live;
    // Counts the failure records for one marker in the log file. The file uses the prefix
    // "ui/DesktopPrefs" where the captured debug lines have plain "DesktopPrefs", so the two are
    // searched separately.
    const auto records = [&](const std::string &what) {
        const auto log = test::readFile(logFile());
        size_t count = 0;
        for (auto at = log.find("[ui/DesktopPrefs] Failed to sync " + what + " marker: "); at != std::string::npos;
             at = log.find("[ui/DesktopPrefs] Failed to sync " + what + " marker: ", at + 1))
            ++count;
        return count;
    };
    // A regular file stands where the shared folder belongs, so the folder cannot be made and no
    // marker can be written.
    test::writeFile(simRoot / "Library/Application Support/vornapp", "a file, not a folder");
    platform::DebugCapture capture;
    // Two rounds fail in the same way: each marker should give two captured lines but a single
    // record in the log file.
    for (int round = 0; round < 2; ++round) {
        DesktopPrefs::syncIsTunModeMarker(true);
        DesktopPrefs::syncDisabledSystemProxyMarker(false);
        DesktopPrefs::syncPortMarker(8080);
    }
    for (const std::string what : {"isTunMode", "disabledSystemProxy", "port"}) {
        size_t lines = 0;
        for (const auto &line : capture.lines())
            lines += line.starts_with("[DesktopPrefs] Failed to sync " + what + " marker: ");
        EXPECT_EQ(lines, 2u) << what;
        EXPECT_EQ(records(what), 1u) << what;
    }
    // Written, then failing again: said again.
    std::filesystem::remove(shared());
    DesktopPrefs::syncPortMarker(8080);
    EXPECT_EQ(test::readFile(shared() / "port"), "8080");
    // The path is a folder with a marker in it by now, so it has to be removed with its contents
    // before a file can block it again.
    std::filesystem::remove_all(shared());
    test::writeFile(shared(), "a file again");
    DesktopPrefs::syncPortMarker(8081);
    // One record from the first run of failures and one from the new run make two.
    EXPECT_EQ(records("port"), 2u);
}

// A missing shared folder is made 755 whatever the umask: one others can write
// would make every marker in it count as absent.
TEST_F(PrefsTest, AMissingSharedFolderIsMadeOnlyTheUsersToWrite)
{
    // Under this umask a folder requested with 0777 would come out as 0775, writable by the group.
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    const mode_t previous = ::umask(002);
    DesktopPrefs::syncPortMarker(8080);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::lstat(shared().c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits, so those must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(test::readFile(shared() / "port"), "8080");
}

// Entries that would not count as markers (left from the time when others could
// write the folder: a hard link of another user's file, another user's file) are
// replaced by the user's own; the linked file is left as it was.
TEST_F(PrefsTest, EntriesThatWouldNotCountAreReplacedByTheUsersOwnMarkers)
{
    std::filesystem::create_directories(shared());
    const auto someonesFile = home / "someone's file";
    test::writeFile(someonesFile, "keep");
    // Giving a file to another user needs root rights, so the test stops here when it is run
    // without them.
    ASSERT_EQ(::chown(someonesFile.c_str(), ::geteuid() + 1000, 0), 0);
    // The marker name and the other file now share one inode. Truncating or writing it in place
    // would destroy "keep", so the marker has to be replaced by a new file.
    std::filesystem::create_hard_link(someonesFile, shared() / app::kMarkerIsTunMode);
    test::writeFile(shared() / app::kMarkerDisabledSystemProxy, "");
    ASSERT_EQ(::chown((shared() / app::kMarkerDisabledSystemProxy).c_str(), ::geteuid() + 1000, 0), 0);

    DesktopPrefs::syncIsTunModeMarker(true);
    DesktopPrefs::syncDisabledSystemProxyMarker(false);
    for (const char *name : {app::kMarkerIsTunMode, app::kMarkerDisabledSystemProxy}) {
        struct stat info {};
        ASSERT_EQ(::lstat((shared() / name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        // A link count of 1 and the user's own id show that the entry is a new file and no longer
        // the shared inode.
        EXPECT_EQ(info.st_nlink, 1u) << name;
        EXPECT_EQ(info.st_uid, ::geteuid()) << name;
        EXPECT_EQ(info.st_size, 0) << name;
    }
    EXPECT_EQ(test::readFile(someonesFile), "keep");
}

// In a folder others can write and nobody can rename another's file in (an
// older release's), another user took the names first: the writes fail, and
// say so.
TEST_F(PrefsTest, ANameAnotherUserTookFirstMakesTheWriteFailAndSaySo)
{
    std::filesystem::create_directories(shared());
    // In a sticky folder others may create entries, but only the owner of an entry or of the
    // folder, or root, may rename or remove it. That keeps the unprivileged run from replacing the
    // files made below.
    ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);
    for (auto folder = shared().parent_path(); folder != simRoot.path().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    for (auto folder = home.path(); folder != home.path().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0777);
    for (const char *name : {app::kMarkerIsTunMode, app::kMarkerPort}) {
        // The name is compared as a std::string because comparing two char pointers would compare
        // addresses. The old port text "18080" differs from the 8080 that is synced later.
        test::writeFile(shared() / name, name == std::string(app::kMarkerPort) ? "18080" : "");
        ASSERT_EQ(::chown((shared() / name).c_str(), 4321, 4321), 0);
    }
    // Both writes are tried before either is judged: 3 means that the isTunMode failure was not
    // reported, 4 that the port failure was not.
    const int result = test::runUnprivileged([&] {
        platform::DebugCapture capture;
        DesktopPrefs::syncIsTunModeMarker(true);
        DesktopPrefs::syncPortMarker(8080);
        if (!capture.contains("[DesktopPrefs] Failed to sync isTunMode marker: "))
            return 3;
        if (!capture.contains("[DesktopPrefs] Failed to sync port marker: "))
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(PrefsTest, DecodeJsonObjectSafely)
{
    test::WithoutTestEnvironment live;
    platform::DebugCapture capture;
    // Blank text counts as nothing stored: no object, and no message either.
    EXPECT_FALSE(app::decodeJsonObjectSafely("  \n ", "LoginPage/saved_service"));
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(app::decodeJsonObjectSafely("[1]", "LoginPage/saved_service"));
    EXPECT_TRUE(capture.contains("[LoginPage/saved_service] expected JSON object, got array"));

    // The text breaks off inside a string that holds a token. The messages may give the kind of
    // error and the offset, but none of the input, neither in the log file nor in the captured
    // lines.
    EXPECT_FALSE(app::decodeJsonObjectSafely(R"({"access_token": "secret-tok)", "LoginPage/saved_service"));
    EXPECT_TRUE(capture.contains("[LoginPage/saved_service] invalid JSON: FormatException"));
    const auto log = test::readFile(logFile());
    EXPECT_NE(log.find("[ui/LoginPage/saved_service] FormatException: invalid JSON (offset "), std::string::npos);
    EXPECT_EQ(log.find("secret-tok"), std::string::npos);
    for (const auto &line : capture.lines())
        EXPECT_EQ(line.find("secret-tok"), std::string::npos) << line;

    const auto object = app::decodeJsonObjectSafely(R"({"b": 1, "a": 2})", "x");
    ASSERT_TRUE(object);
    // The object keeps the order in which its keys were written; a sorted one would begin with
    // "a".
    EXPECT_EQ(object->begin().key(), "b");
}
