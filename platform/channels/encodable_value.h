// The one value type that crosses the method channels, on both sides: null,
// bool, int32, int64, float64, string, typed byte and number arrays, lists and
// maps keyed by values. The typing rules are fixed here once: a bool is never a
// number; int32 and int64 are both integers (asInteger() gives either as int64);
// a double becomes an integer only through the range-checked conversions below,
// so NaN or an out-of-range value never reaches a cast.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorn::platform {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList, EncodableMap>;

// Holds the variant as a member rather than deriving from it: the standard
// comparisons of a variant that contains itself do not compile in C++20.
class EncodableValue {
public:
    EncodableValue() = default;
    // Anything the variant takes: true, 5 (int32), int64_t{5}, 1.5, std::string,
    // byte or number vectors, EncodableList, EncodableMap.
    template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, EncodableValue> && std::is_constructible_v<EncodableVariant, T &&>)
        EncodableValue(T &&value)
        : _value(std::forward<T>(value))
    {
    }
    // A string literal is text, never a bool.
    EncodableValue(const char *text) : _value(std::string(text)) {}
    EncodableValue(std::string_view text) : _value(std::string(text)) {}

    const EncodableVariant &variant() const { return _value; }
    EncodableVariant &variant() { return _value; }
    size_t index() const { return _value.index(); }
    template <typename T> bool is() const { return std::holds_alternative<T>(_value); }
    template <typename T> const T *getIf() const { return std::get_if<T>(&_value); }

    bool isNull() const { return is<std::monostate>(); }
    bool isBool() const { return is<bool>(); }
    // int32 or int64.
    bool isInteger() const;
    bool isDouble() const { return is<double>(); }
    // An integer or a double; a bool is not a number.
    bool isNumber() const { return isInteger() || isDouble(); }
    bool isString() const { return is<std::string>(); }
    bool isList() const { return is<EncodableList>(); }
    bool isMap() const { return is<EncodableMap>(); }

    std::optional<bool> asBool() const;
    // int32 or int64 widened to int64; nothing for anything else (bool and double included).
    std::optional<int64_t> asInteger() const;
    // An integer that fits in 32 bits.
    std::optional<int32_t> asInt32() const;
    // A float64 only.
    std::optional<double> asDouble() const;
    // An integer or a float64 as a double.
    std::optional<double> asNumber() const;
    // Pointers into the value, or nullptr when it holds another type.
    const std::string *asString() const { return getIf<std::string>(); }
    const std::vector<uint8_t> *asBytes() const { return getIf<std::vector<uint8_t>>(); }
    const EncodableList *asList() const { return getIf<EncodableList>(); }
    const EncodableMap *asMap() const { return getIf<EncodableMap>(); }

    // String-keyed map access: the member under the text key, or nullptr when
    // this is no map or has no such key.
    const EncodableValue *find(std::string_view key) const;
    // The member as text; nothing when absent or not a string.
    std::optional<std::string> stringAt(std::string_view key) const;
    std::optional<bool> boolAt(std::string_view key) const;
    std::optional<int64_t> integerAt(std::string_view key) const;
    // The member as a TCP/UDP port (1 to 65535): an integer, or the integer part
    // of a float64; nothing for anything else (text and bool included).
    std::optional<int32_t> portAt(std::string_view key) const;

    // "null", "bool", "int32", ... for messages.
    const char *typeName() const;

    // Total order for map keys: by type first, then by content. Written by hand:
    // the standard comparisons of a recursive variant do not compile in C++20.
    static int compare(const EncodableValue &a, const EncodableValue &b);
    friend bool operator==(const EncodableValue &a, const EncodableValue &b) { return compare(a, b) == 0; }
    friend bool operator!=(const EncodableValue &a, const EncodableValue &b) { return compare(a, b) != 0; }
    friend bool operator<(const EncodableValue &a, const EncodableValue &b) { return compare(a, b) < 0; }

private:
    EncodableVariant _value;
};

// Builds a map from text keys: stringMap({{"tag", "hk-1"}, {"port", 7897}}).
EncodableMap stringMap(std::initializer_list<std::pair<std::string, EncodableValue>> members);

// Range-checked conversions toward zero: nothing for NaN, infinities and values
// outside the target type.
std::optional<int64_t> doubleToInt64(double value);
std::optional<int32_t> doubleToInt32(double value);

// A readable form for test output and logs: null, true, 12, 1.5, "text",
// [1, 2], {"a": 1}, bytes[3].
std::string toDebugString(const EncodableValue &value);
// For GoogleTest's printer.
void PrintTo(const EncodableValue &value, std::ostream *out);

} // namespace vorn::platform
