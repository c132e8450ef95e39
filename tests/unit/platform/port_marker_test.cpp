/*
 * Checks how a port number is read from a small text file, and when the place and owner of that
 * file make it count. The first tests call readPortMarker, which gives the port or nothing, and
 * lookAtPortMarker, which also gives a state and the owning uid. The last test goes through
 * MarkerFolder, which adds rules on the folder's kind, owner and mode and puts a refusal into
 * words. Files are handed to fixed uids with chown, which needs root rights, and reads that could
 * wait on a special file run inside readWithoutBlocking.
 */
#include "platform/marker_folder.h"
#include "platform/port_marker.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using vorn::platform::lookAtPortMarker;
using vorn::platform::PortMarker;
using vorn::platform::readPortMarker;

TEST(PortMarker, Readings)
{
    vorn::test::TempDir dir;
    const auto marker = dir / "port";
    EXPECT_EQ(readPortMarker(marker), std::nullopt); // missing
    // White space around the number and a leading plus are accepted, and the range is 1 to 65535.
    // A second number after the first is refused, not ignored. Forty nines overflow the built-in
    // integer types, so they must give nothing instead of a wrapped value.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"8080", 8080},
        {" 9090\n", 9090},
        {"+1080", 1080},
        {"65535", 65535},
        {"1", 1},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"80 80", std::nullopt},
        {std::string(40, '9'), std::nullopt},
        {std::string(60, ' ') + "8080", 8080}, // 64 bytes: the longest accepted
        {std::string(61, ' ') + "8080", std::nullopt},
    };
    for (const auto &[text, port] : cases) {
        vorn::test::writeFile(marker, text);
        EXPECT_EQ(readPortMarker(marker), port) << '"' << text << '"';
        // A file that is there but holds no port is unusable, not missing.
        EXPECT_EQ(lookAtPortMarker(marker).state, port ? PortMarker::State::Usable : PortMarker::State::Unusable)
            << '"' << text << '"';
    }
}

TEST(PortMarker, OneLookGivesThePortAndItsOwner)
{
    vorn::test::TempDir dir;
    const auto marker = dir / "port";
    // A missing marker equals a default-built PortMarker, so the defaults of that type stand for
    // "missing".
    EXPECT_EQ(lookAtPortMarker(marker), PortMarker{});
    vorn::test::writeFile(marker, "18080");
    // The owner must differ from the test's own uid, or a look that reported the process's uid
    // would pass as well.
    ASSERT_EQ(::chown(marker.c_str(), 4321, 4321), 0);
    EXPECT_EQ(lookAtPortMarker(marker), (PortMarker{PortMarker::State::Usable, 18080, 4321}));
}

TEST(PortMarker, HostileEntriesGiveNothingAtOnce)
{
    // The text handed over is a valid port by the table above, so a refusal comes from the kind of
    // entry and not from its number.
    for (const auto &hostile : vorn::test::hostileFiles("8080")) {
        vorn::test::TempDir dir;
        const auto marker = dir / "port";
        hostile.place(marker);
        // A plain open of a FIFO for reading waits until a writer comes, so each read runs under
        // this guard and a reader that blocks shows up as a failure.
        const auto port =
            vorn::test::readWithoutBlocking<std::optional<int>>(marker, [&] { return readPortMarker(marker); });
        EXPECT_EQ(port, std::nullopt) << hostile.name;
        const auto look = vorn::test::readWithoutBlocking<PortMarker>(marker, [&] { return lookAtPortMarker(marker); });
        EXPECT_EQ(look.state, PortMarker::State::Unusable) << hostile.name;
    }
}

// A marker counts only when nobody but root and the user can have put it there,
// whatever other names its file has elsewhere.
TEST(MarkerFolder, APortCountsOnlyFromTheUsersOwnFolderAndAsItsOwnFileWhateverItsOtherNames)
{
    constexpr uid_t user = 4321;
    // The expected refusals below spell this uid out as 4322, so the two must change together.
    constexpr uid_t other = 4322;
    namespace fs = std::filesystem;
    struct Case {
        std::string name;
        std::function<void(const fs::path &folder, const fs::path &aside)> make; // folder does not exist yet
        std::optional<int> port;
        // The table gives a part of the wording, so the rest of the message may change freely.
        std::string refusal; // a part of it; empty: none
    };
    // Returns a maker that holds owner and mode by copy, since both are parameters that are gone
    // once this call returns. The explicit chmod is needed because the umask cuts the mode that
    // create_directory gives.
    const auto folderOf = [](uid_t owner, mode_t mode) {
        return [=](const fs::path &folder) {
            fs::create_directory(folder);
            ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
            ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        };
    };
    const auto fileOf = [](const fs::path &file, uid_t owner, const std::string &text = "18080") {
        vorn::test::writeFile(file, text);
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    };
    const std::vector<Case> cases = {
        {"the user's folder and marker",
         [&](auto folder, auto) {
             folderOf(user, 0755)(folder);
             fileOf(folder / "port", user);
         },
         18080, ""},
        {"root's folder and marker",
         [&](auto folder, auto) {
             folderOf(0, 0755)(folder);
             fileOf(folder / "port", 0);
         },
         18080, ""},
        {"no marker", [&](auto folder, auto) { folderOf(user, 0755)(folder); }, std::nullopt, ""},
        {"no folder", [](auto, auto) {}, std::nullopt, ""},
        {"a sticky folder every staff user can write",
         [&](auto folder, auto) {
             // The sticky bit stops group members from removing or renaming the files of others,
             // but not from creating one first. The folder is therefore refused although the
             // marker in it is the user's own.
             folderOf(0, 01775)(folder);
             fileOf(folder / "port", user);
         },
         std::nullopt, "others than its owner may write in the folder"},
        {"a folder its group can write",
         [&](auto folder, auto) {
             folderOf(0, 0775)(folder);
             fileOf(folder / "port", user);
         },
         std::nullopt, "others than its owner may write in the folder"},
        {"another user's folder",
         [&](auto folder, auto) {
             folderOf(other, 0755)(folder);
             fileOf(folder / "port", other);
         },
         std::nullopt, "belongs to uid 4322"},
        {"a link to the user's folder",
         [&](auto folder, auto aside) {
             // The folder behind the link would pass by itself, as in the first case, so the link
             // alone causes the refusal.
             folderOf(user, 0755)(aside);
             fileOf(aside / "port", user);
             fs::create_directory_symlink(aside, folder);
         },
         std::nullopt, "the folder is a link"},
        {"another user's marker",
         [&](auto folder, auto) {
             folderOf(user, 0755)(folder);
             fileOf(folder / "port", other);
         },
         std::nullopt, "belongs to uid 4322"},
        {"root's marker with a second name elsewhere",
         [&](auto folder, auto aside) {
             // A hard link is one more name for the same file, so owner and content stay the same
             // and the link count of two must not matter.
             folderOf(user, 0755)(folder);
             fileOf(folder / "port", 0);
             fs::create_hard_link(folder / "port", aside);
         },
         18080, ""},
        {"the user's marker with a second name elsewhere",
         [&](auto folder, auto aside) {
             folderOf(user, 0755)(folder);
             fileOf(folder / "port", user);
             fs::create_hard_link(folder / "port", aside);
         },
         18080, ""},

        {"a link to the user's marker",
         [&](auto folder, auto aside) {
             folderOf(user, 0755)(folder);
             fileOf(aside, user);
             fs::create_symlink(aside, folder / "port");
         },
         std::nullopt, "not a regular file"},
        {"a FIFO",
         [&](auto folder, auto) {
             // No chown follows here: the FIFO keeps the uid of the test process, and its kind has
             // to be the ground for refusal.
             folderOf(user, 0755)(folder);
             ::mkfifo((folder / "port").c_str(), 0644);
         },
         std::nullopt, "not a regular file"},
        {"no port in it",
         [&](auto folder, auto) {
             folderOf(user, 0755)(folder);
             // Folder, owner and file kind all pass here, which leaves the content as the ground
             // for refusal.
             fileOf(folder / "port", user, "abc");
         },
         std::nullopt, "it holds no port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vorn::test::TempDir dir;
        const auto folder = dir / "vornapp";
        // The second path lies in the same temporary folder because a hard link cannot cross file
        // systems.
        c.make(folder, dir / "aside");
        struct Look {
            std::optional<int> port;
            std::string refusal;
        };
        // The MarkerFolder is built inside the guarded call too, so a wait in its constructor
        // would be noticed as well as one in port().
        const auto marker = vorn::test::readWithoutBlocking<Look>(folder / "port", [&] {
            const vorn::platform::MarkerFolder markers(folder, user);
            std::string doubts;
            const auto look = markers.port("port", &doubts);
            // The port is taken over for a usable marker and nothing else. Doubts about the folder
            // and about the marker are joined, so a case need not say which of the two checks
            // spoke.
            return Look{look.state == PortMarker::State::Usable ? std::optional<int>(look.port) : std::nullopt,
                        markers.doubt() + doubts};
        });
        EXPECT_EQ(marker.port, c.port);
        // Finding an empty string succeeds in every text, so "no refusal" needs its own exact
        // comparison.
        if (c.refusal.empty())
            EXPECT_EQ(marker.refusal, "");
        else
            EXPECT_NE(marker.refusal.find(c.refusal), std::string::npos) << marker.refusal;
    }
}
