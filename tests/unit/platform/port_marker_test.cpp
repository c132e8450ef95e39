#include "platform/port_marker.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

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
    }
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
    }
}
