/*
 * Implements typed reading, ordering and printing of a variant value. The readers return nothing
 * on a type mismatch instead of converting, and the keyed readers build on find() and then on
 * those same typed readers. compare() supplies the order that EncodableMap relies on, so find()
 * depends on it too. Both compare() and writeDebug() visit the variant and call themselves for the
 * members of lists and maps.
 */
#include "platform/channels/encodable_value.h"

#include "platform/numbers.h"
#include "platform/port_marker.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>

namespace vorn::platform {

bool EncodableValue::isInteger() const
{
    return is<int32_t>() || is<int64_t>();
}

std::optional<bool> EncodableValue::asBool() const
{
    if (const bool *value = getIf<bool>())
        return *value;
    return std::nullopt;
}

std::optional<int64_t> EncodableValue::asInteger() const
{
    if (const int32_t *value = getIf<int32_t>())
        return *value;
    if (const int64_t *value = getIf<int64_t>())
        return *value;
    return std::nullopt;
}

std::optional<int32_t> EncodableValue::asInt32() const
{
    const auto value = asInteger();
    // The range is checked on the 64-bit value, before the cast could change it: 2147483647
    // passes, while 2147483648 gives nothing.
    if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*value);
}

std::optional<double> EncodableValue::asDouble() const
{
    if (const double *value = getIf<double>())
        return *value;
    return std::nullopt;
}

// Integers are tried first and then widened. Beyond 2^53 a double can't hold every integer, so
// 9007199254740993 comes back as 9007199254740992; use asInteger() where exact values matter.
std::optional<double> EncodableValue::asNumber() const
{
    if (const auto integer = asInteger())
        return static_cast<double>(*integer);
    return asDouble();
}

const EncodableValue *EncodableValue::find(std::string_view key) const
{
    const EncodableMap *map = asMap();
    if (!map)
        return nullptr;
    // The key is wrapped as a string value because the map orders keys by type first. Looking for
    // "1" therefore never finds a member stored under the integer 1.
    const auto found = map->find(EncodableValue(std::string(key)));
    return found == map->end() ? nullptr : &found->second;
}

std::optional<std::string> EncodableValue::stringAt(std::string_view key) const
{
    const EncodableValue *member = find(key);
    if (!member || !member->asString())
        return std::nullopt;
    return *member->asString();
}

std::optional<bool> EncodableValue::boolAt(std::string_view key) const
{
    const EncodableValue *member = find(key);
    return member ? member->asBool() : std::nullopt;
}

std::optional<int64_t> EncodableValue::integerAt(std::string_view key) const
{
    const EncodableValue *member = find(key);
    return member ? member->asInteger() : std::nullopt;
}

std::optional<int32_t> EncodableValue::portAt(std::string_view key) const
{
    const EncodableValue *member = find(key);
    if (!member)
        return std::nullopt;
    std::optional<int64_t> whole = member->asInteger();
    if (!whole) {
        // Truncation comes before the port check, so 7897.9 counts as 7897 and 65535.5 as 65535,
        // while 0.5 becomes 0 and is refused. The conversion is range-checked, so a NaN or a huge
        // number leaves `whole` empty.
        if (const auto number = member->asDouble())
            whole = doubleToInteger(std::trunc(*number));
    }
    if (!whole || !isValidPort(*whole))
        return std::nullopt;
    return static_cast<int32_t>(*whole);
}

const char *EncodableValue::typeName() const
{
    // Indexed by the variant's alternative number, so the names must stand in the same order as
    // the types in EncodableVariant. The assertion below checks only that the counts agree;
    // swapping two types would still compile and give wrong names.
    static constexpr const char *names[] = {"null",       "bool",         "int32",      "int64",
                                            "float64",    "string",       "uint8 list", "int32 list",
                                            "int64 list", "float64 list", "list",       "map"};
    static_assert(std::size(names) == std::variant_size_v<EncodableVariant>);
    return names[index()];
}

namespace {

// Uses nothing but `<` and gives exactly -1, 0 or 1. It also serves for sizes, which are unsigned,
// so subtracting them would wrap around instead of going negative.
template <typename T> int compareScalar(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The first differing element decides, and length counts only when one array is the beginning of
// the other: [1, 2] comes before [1, 2, 0], which comes before [1, 3].
template <typename T> int compareNumbers(const std::vector<T> &a, const std::vector<T> &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const int order = compareScalar(a[i], b[i]))
            return order;
    }
    return compareScalar(a.size(), b.size());
}

} // namespace

int EncodableValue::compare(const EncodableValue &a, const EncodableValue &b)
{
    // Different types never compare equal, even with the same number inside: int32 5 and int64 5
    // are two separate map keys, and int32 100 sorts before int64 1. Changing the order of the
    // variant's types changes the order of mixed keys.
    if (a.index() != b.index())
        return a.index() < b.index() ? -1 : 1;
    return std::visit(
        [&](const auto &left) -> int {
            using T = std::decay_t<decltype(left)>;
            // Can't throw, because the indexes were found equal above and each type occurs once in
            // the variant.
            const T &right = std::get<T>(b.variant());
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
                    if (const int order = compare(left[i], right[i]))
                        return order;
                }
                return compareScalar(left.size(), right.size());
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                auto l = left.begin();
                auto r = right.begin();
                // Both maps are walked in their sorted order, and at each step the key weighs more
                // than its value: {"a": 2} comes before {"b": 1}, and {"a": 1} before {"a": 2}. If
                // one map runs out first, the smaller one comes first.
                for (; l != left.end() && r != right.end(); ++l, ++r) {
                    if (const int order = compare(l->first, r->first))
                        return order;
                    if (const int order = compare(l->second, r->second))
                        return order;
                }
                return compareScalar(left.size(), right.size());
            } else if constexpr (std::is_same_v<T, std::string>) {
                // string::compare may return a number of any size, so its sign is reduced to -1, 0
                // or 1 like the other branches.
                return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<int32_t>> ||
                                 std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<double>>) {
                return compareNumbers(left, right);
            } else {
                return compareScalar(left, right);
            }
        },
        a.variant());
}

EncodableMap stringMap(std::initializer_list<std::pair<std::string, EncodableValue>> members)
{
    EncodableMap map;
    // A key given twice keeps its last value: {{"a", 1}, {"a", 2}} yields {"a": 2}.
    for (const auto &[key, value] : members)
        map.insert_or_assign(EncodableValue(key), value);
    return map;
}

std::optional<int64_t> doubleToInt64(double value)
{
    return doubleToInteger(value);
}

std::optional<int32_t> doubleToInt32(double value)
{
    // Goes through 64 bits and then narrows, with a check at each step. 3e9 passes the first and
    // fails the second, so the result is nothing; -1.9 gives -1.
    const auto whole = doubleToInteger(value);
    return whole ? toInt32(*whole) : std::nullopt;
}

namespace {

void writeDebug(std::ostream &out, const EncodableValue &value);

template <typename T> void writeNumbers(std::ostream &out, const char *name, const std::vector<T> &items)
{
    out << name << '[';
    // The unary plus promotes a uint8_t to int. Without it the stream would print the byte 65 as
    // the letter A.
    for (size_t i = 0; i < items.size(); ++i)
        out << (i ? ", " : "") << +items[i];
    out << ']';
}

void writeDebug(std::ostream &out, const EncodableValue &value)
{
    std::visit(
        [&](const auto &item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out << (item ? "true" : "false");
            } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
                out << item;
            } else if constexpr (std::is_same_v<T, double>) {
                // A separate stream keeps the precision setting from leaking into the caller's
                // stream. Seventeen significant digits tell any two different doubles apart, at
                // the price of output such as 0.10000000000000001 for 0.1.
                std::ostringstream text;
                text.precision(17);
                text << item;
                // A double that prints without a point or exponent gets ".0", so 2.0 shows as 2.0
                // and can't be mistaken for the integer 2. The "n" in the search set matches nan
                // and inf, which stay as they are.
                out << text.str() << (text.str().find_first_of(".eEn") == std::string::npos ? ".0" : "");
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The text is written as it stands; quotes and line breaks inside it are not
                // escaped, so this output is for reading, not for parsing back.
                out << '"' << item << '"';
            } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                writeNumbers(out, "bytes", item);
            } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                writeNumbers(out, "int32s", item);
            } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                writeNumbers(out, "int64s", item);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                writeNumbers(out, "float64s", item);
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                out << '[';
                for (size_t i = 0; i < item.size(); ++i) {
                    out << (i ? ", " : "");
                    writeDebug(out, item[i]);
                }
                out << ']';
            } else {
                out << '{';
                bool first = true;
                // Members come out in the map's key order, not the order of insertion, so equal
                // maps print alike.
                for (const auto &[key, member] : item) {
                    out << (first ? "" : ", ");
                    first = false;
                    writeDebug(out, key);
                    out << ": ";
                    writeDebug(out, member);
                }
                out << '}';
            }
        },
        value.variant());
}

} // namespace

std::string toDebugString(const EncodableValue &value)
{
    std::ostringstream out;
    writeDebug(out, value);
    return out.str();
}

void PrintTo(const EncodableValue &value, std::ostream *out)
{
    *out << toDebugString(value);
}

} // namespace vorn::platform
