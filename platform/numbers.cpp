/*
 * Converts text to numbers and numbers to text by fixed rules that ignore the locale. Both parsers
 * take the same path: trim if asked, drop a leading plus because std::from_chars accepts none,
 * then take the result only when from_chars has used the text up to its last character. The
 * narrowing functions test the range before they cast and answer nothing outside it. In the other
 * direction jsonTextForm chooses by JSON type and hands floating-point values to doubleTextForm.
 */
#include "platform/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vorn::platform {

std::string_view trimBlanks(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::optional<int64_t> parseInteger(std::string_view text, Blanks blanks)
{
    if (blanks == Blanks::Trim)
        text = trimBlanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // With the plus gone, "+-5" would otherwise be read as -5.
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty() || text == "-" || (text.size() > 1 && text.front() == '-' && text[1] == '+'))
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // An end short of the text means leftover characters: "12a" stops at the a.
    // 9223372036854775808 is one too large and sets error instead.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(std::string_view text, Blanks blanks)
{
    if (blanks == Blanks::Trim)
        text = trimBlanks(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // Only digits, one sign, a point and an exponent: from_chars alone would also
    // take "inf", "nan" and hexadecimal floats.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            return std::nullopt;
    }
    double value = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // The character filter still lets "1e" and "1-2" pass. from_chars reads the 1 and stops, so
    // the end test refuses them; "1e999" fails by its error.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int64_t> doubleToInteger(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double truncated = std::trunc(value);
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double limit = 9223372036854775808.0;
    // The bounds differ on purpose: -2^63 itself fits in int64_t, 2^63 does not.
    if (truncated >= limit || truncated < -limit)
        return std::nullopt;
    return static_cast<int64_t>(truncated);
}

std::optional<int32_t> toInt32(int64_t value)
{
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::string doubleTextForm(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    const double magnitude = std::fabs(value);
    const bool integral = value == std::trunc(value);
    // Zero keeps the fixed form and ends as "0.0". 0.000001 is still fixed, 1e-7 is the first
    // power of ten below it to get an exponent.
    const bool exponent = magnitude >= 1e21 || (magnitude != 0 && magnitude < 1e-6);
    // The fixed form is used only below 1e21 and from 1e-6 up, so the shortest digits fit well
    // within 64 characters and the error can be ignored.
    char buffer[64];
    // Shortest digits that read back as the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                            exponent ? std::chars_format::scientific : std::chars_format::fixed);
    (void)error;
    std::string text(buffer, end);
    if (exponent) {
        // "1.5e-07" is written "1.5e-7".
        const auto sign = text.find_first_of("+-", text.find('e'));
        // The size test keeps the last exponent digit; "1e+21" has no leading zero and stays as it
        // is.
        while (sign != std::string::npos && sign + 2 < text.size() && text[sign + 1] == '0')
            text.erase(sign + 1, 1);
    } else if (integral) {
        text += ".0";
    }
    return text;
}

std::string jsonTextForm(const nlohmann::ordered_json &value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
        return "null";
    case nlohmann::ordered_json::value_t::string:
        return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return std::to_string(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
        return doubleTextForm(value.get<double>());
    default:
        // dump checks UTF-8 and throws on a bad string inside a list or object, whereas a string
        // on its own is returned unchecked above.
        return value.dump();
    }
}

} // namespace vorn::platform
