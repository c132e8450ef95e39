/*
 * Checks the address field of a SOCKS5 request: a type byte, the address, and the port in two
 * bytes, high byte first. One overload takes host text and chooses between IPv4, IPv6 and name;
 * the other takes raw address bytes. Text that cannot be encoded gives no value.
 */
#include "platform/net/socks5_address.h"

#include <gtest/gtest.h>

using namespace vorn::platform::socks5;

namespace {

// Takes ints because a value such as 0xFE in a list of signed chars would be a narrowing error.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int value : values)
        out.push_back(static_cast<char>(value));
    return out;
}

} // namespace

TEST(Socks5Address, HostsBecomeTheFieldOfTheirKind)
{
    struct Case {
        std::string host;
        std::optional<std::string> field;
    };
    // 255 is the largest length that the single length byte can hold.
    const std::string name255(255, 'a');
    // Port 8080 is 0x1F90, hence the ending 0x1F, 0x90. Type 1 has four address bytes and type 4
    // has sixteen; type 3 has a length byte before the name. Brackets and the zone after the
    // percent sign are left out of the address.
    const Case cases[] = {
        {"10.1.2.3", bytes({1, 10, 1, 2, 3, 0x1F, 0x90})},
        {"::1", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
        {"[::1]", bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
        {"fe80::1%eth0", bytes({4, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90})},
        {"example.com", bytes({3, 11}) + "example.com" + bytes({0x1F, 0x90})},
        // Not a literal: a name, as the node resolves it.
        {"10.1.2", bytes({3, 6}) + "10.1.2" + bytes({0x1F, 0x90})},
        {name255, bytes({3, 255}) + name255 + bytes({0x1F, 0x90})},
        // Too long for the length byte: refused, never cut short.
        {name255 + "a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encodeAddress(c.host, 8080), c.field) << c.host;
}

TEST(Socks5Address, AddressBytesGoAsTheyAre)
{
    const uint8_t v4[] = {127, 0, 0, 1};
    // The twelve bytes not listed are zero.
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    // 1080 is 4 * 256 + 56, which gives 0x04, 0x38.
    EXPECT_EQ(encodeAddress(std::span(v4), 1080), bytes({1, 127, 0, 0, 1, 0x04, 0x38}));
    EXPECT_EQ(encodeAddress(std::span(v6), 65535),
              bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(encodeAddress(std::span<const uint8_t>(), 0), bytes({1, 0, 0, 0, 0, 0, 0}));
}
