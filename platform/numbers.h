// Number parsing and the text form of JSON values, shared by every program so
// that "a number as digit text" and range checks mean the same everywhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::platform {

enum class Blanks { Reject, Trim };

// A whole decimal integer: an optional sign and one or more digits, nothing else
// (with Blanks::Trim, blanks and line ends around it are allowed). Out of the
// 64-bit range gives nothing.
std::optional<int64_t> parseInteger(std::string_view text, Blanks blanks = Blanks::Reject);

// A decimal number ("12", "-1.5", "2e3"); nothing for anything else, also for
// "nan", "inf" and hexadecimal forms.
std::optional<double> parseDecimal(std::string_view text, Blanks blanks = Blanks::Reject);

// The integer part of a finite double inside the 64-bit range; nothing for NaN,
// infinities and values out of range, so no conversion is ever undefined.
std::optional<int64_t> doubleToInteger(double value);

// Narrows to 32 bits when the value fits.
std::optional<int32_t> toInt32(int64_t value);

// The text form of a JSON value as the UI code prints it: strings as they are,
// integers in decimal, doubles always with a fraction or exponent ("200.0",
// "7.5", "1e+21"), "true"/"false", "null"; lists and objects as compact JSON.
std::string jsonTextForm(const nlohmann::ordered_json &value);

// The text form of a double alone (see jsonTextForm).
std::string doubleTextForm(double value);

std::string_view trimBlanks(std::string_view text);

} // namespace vorn::platform
