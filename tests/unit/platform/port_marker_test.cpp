#include "platform/port_marker.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

using vorn::platform::lookAtPortMarker;
using vorn::platform::PortMarker;
using vorn::platform::readPortMarker;

TEST(PortMarker, Readings)
{
    vorn::test::TempDir dir;
    const auto marker = dir / "port";
    EXPECT_EQ(readPortMarker(marker), std::nullopt); // missing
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
    EXPECT_EQ(lookAtPortMarker(marker), PortMarker{});
    vorn::test::writeFile(marker, "18080");
    ASSERT_EQ(::chown(marker.c_str(), 4321, 4321), 0);
    EXPECT_EQ(lookAtPortMarker(marker), (PortMarker{PortMarker::State::Usable, 18080, 4321}));
}

TEST(PortMarker, HostileEntriesGiveNothingAtOnce)
{
    for (const auto &hostile : vorn::test::hostileFiles("8080")) {
        vorn::test::TempDir dir;
        const auto marker = dir / "port";
        hostile.place(marker);
        const auto port =
            vorn::test::readWithoutBlocking<std::optional<int>>(marker, [&] { return readPortMarker(marker); });
        EXPECT_EQ(port, std::nullopt) << hostile.name;
        const auto look = vorn::test::readWithoutBlocking<PortMarker>(marker, [&] { return lookAtPortMarker(marker); });
        EXPECT_EQ(look.state, PortMarker::State::Unusable) << hostile.name;
    }
}
