/*
 * Checks number conversions at their edges: text to integer and to decimal, double to integer, and
 * JSON values to text. Input that cannot be represented gives an empty optional, not a clamped or
 * wrapped number.
 */
#include "platform/numbers.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace vorn::platform;

TEST(Numbers, ParseIntegerAcceptsOnlyWholeDecimalText)
{
    struct Case {
        const char *text;
        // The result without a second argument; trimmed is the result with Blanks::Trim, and the
        // two differ only for the text with blanks around it.
        std::optional<int64_t> strict;
        std::optional<int64_t> trimmed;
    };
    const Case cases[] = {
        {"8080", 8080, 8080},
        {"-12", -12, -12},
        {"+7", 7, 7},
        {"  8080\n", std::nullopt, 8080},
        {"80a", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseInteger(c.text), c.strict) << c.text;
        EXPECT_EQ(parseInteger(c.text, Blanks::Trim), c.trimmed) << c.text;
    }
}

TEST(Numbers, ParseDecimalRejectsSpecialForms)
{
    EXPECT_EQ(parseDecimal("1.5"), 1.5);
    EXPECT_EQ(parseDecimal("2e3"), 2000.0);
    EXPECT_EQ(parseDecimal(" 3 ", Blanks::Trim), 3.0);
    // The last one is well formed but too large for a double, and it is refused instead of
    // becoming infinity.
    for (const char *bad : {"nan", "inf", "0x1p3", "", "1.5x", "1e999"})
        EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
}

TEST(Numbers, DoubleToIntegerNeverCastsOutOfRange)
{
    // The fraction is cut off toward zero, so -7.9 gives -7 and not -8.
    EXPECT_EQ(doubleToInteger(7.9), 7);
    EXPECT_EQ(doubleToInteger(-7.9), -7);
    EXPECT_EQ(doubleToInteger(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
    // This is 2^63, one more than the largest int64_t. That maximum rounds up to the same double,
    // so the upper bound has to exclude it, while -2^63 above is exact and allowed.
    EXPECT_FALSE(doubleToInteger(9223372036854775808.0).has_value());
    EXPECT_FALSE(doubleToInteger(std::nan("")).has_value());
    EXPECT_FALSE(doubleToInteger(std::numeric_limits<double>::infinity()).has_value());
    EXPECT_EQ(toInt32(2147483647), 2147483647);
    EXPECT_FALSE(toInt32(2147483648LL).has_value());
}

TEST(Numbers, TextFormOfJsonValues)
{
    using nlohmann::ordered_json;
    // A string stands bare on its own but is quoted inside an array. Whole doubles keep their
    // ".0", and object keys stay in insertion order, b before a.
    const std::pair<ordered_json, const char *> cases[] = {
        {"text", "text"},
        {7, "7"},
        {-3, "-3"},
        {200.0, "200.0"},
        {7.5, "7.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {true, "true"},
        {false, "false"},
        {nullptr, "null"},
        {ordered_json::array({1, "a"}), "[1,\"a\"]"},
        {ordered_json{{"b", 1}, {"a", 2}}, "{\"b\":1,\"a\":2}"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(jsonTextForm(value), text) << value.dump();
}
