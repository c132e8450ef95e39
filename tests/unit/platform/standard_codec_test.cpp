/*
 * Checks a binary codec for dynamically typed values and the method calls and replies built on it.
 * Each value starts with a type byte; sizes have a variable length, numbers are little-endian, and
 * wide elements are padded to an offset counted from the start of the message.
 * StandardMessageCodec handles single values, while StandardMethodCodec puts a name before the
 * arguments or a status byte before a result. Bad input must end in CodecError. The last tests fix
 * the rules of EncodableValue itself: which reads succeed, what counts as equal, and how doubles
 * become integers.
 */
#include "platform/channels/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vorn::platform;

namespace {

// Takes ints so that characters and numbers can be mixed in one list; each is cut to one byte.
ByteBuffer bytes(std::initializer_list<int> values)
{
    ByteBuffer out;
    for (int value : values)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

// The first buffer is taken by value, so it can be extended and returned without touching the
// caller's.
ByteBuffer concat(ByteBuffer a, const ByteBuffer &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct EncodingCase {
    const char *name;
    EncodableValue value;
    ByteBuffer expected;
};

} // namespace

TEST(StandardCodec, EncodesTheTableOfValuesByteForByte)
{
    // The int32 -2 is fe ff ff ff in little-endian order. A string's size counts UTF-8 bytes, not
    // characters, so "hé" has size 3. In a typed list the padding follows the count: for int32,
    // type and count fill offsets 0 and 1, two zeros follow, and the first element starts at 4.
    // Plain int literals in the general list are stored as int32, type 3.
    const std::vector<EncodingCase> cases = {
        {"null", EncodableValue(), bytes({0})},
        {"true", EncodableValue(true), bytes({1})},
        {"false", EncodableValue(false), bytes({2})},
        {"int32", EncodableValue(int32_t{-2}), bytes({3, 0xfe, 0xff, 0xff, 0xff})},
        {"int64", EncodableValue(int64_t{0x0102030405060708}), bytes({4, 8, 7, 6, 5, 4, 3, 2, 1})},
        // type byte at 0, padding 1..7, the double at 8
        {"float64", EncodableValue(1.0), bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
        {"string", EncodableValue("hé"), bytes({7, 3, 'h', 0xc3, 0xa9})},
        {"empty string", EncodableValue(""), bytes({7, 0})},
        {"uint8 list", EncodableValue(std::vector<uint8_t>{1, 2}), bytes({8, 2, 1, 2})},
        // type, count, padding to 4, elements
        {"int32 list", EncodableValue(std::vector<int32_t>{1}), bytes({9, 1, 0, 0, 1, 0, 0, 0})},
        {"int64 list", EncodableValue(std::vector<int64_t>{1}),
         bytes({10, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        {"float64 list", EncodableValue(std::vector<double>{1.0}),
         bytes({11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
        {"list", EncodableValue(EncodableList{1, "a"}), bytes({12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'})},
        {"map", EncodableValue(stringMap({{"k", true}})), bytes({13, 1, 7, 1, 'k', 1})},
        // a float64 inside a list aligns to the start of the message: offset 3 -> 8
        {"aligned in list", EncodableValue(EncodableList{1.0}),
         bytes({12, 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each row is tested in both directions, so the bytes and the value have to describe each
        // other exactly.
        EXPECT_EQ(StandardMessageCodec::encode(testCase.value), testCase.expected);
        EXPECT_EQ(StandardMessageCodec::decode(testCase.expected), testCase.value);
    }
}

TEST(StandardCodec, SizePrefixBoundaries)
{
    struct Case {
        size_t length;
        ByteBuffer prefix;
    };
    // Sizes up to 253 take one byte. The bytes 254 and 255 announce a 16-bit or a 32-bit size, so
    // 254 itself already needs the longer form 254, 254, 0. 65536 is one too many for 16 bits and
    // becomes 255, 0, 0, 1, 0.
    const std::vector<Case> cases = {
        {253, bytes({253})},
        {254, bytes({254, 254, 0})},
        {65535, bytes({254, 0xff, 0xff})},
        {65536, bytes({255, 0, 0, 1, 0})},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.length);
        const std::string text(testCase.length, 'x');
        const ByteBuffer encoded = StandardMessageCodec::encode(EncodableValue(text));
        const ByteBuffer expected = concat(concat(bytes({7}), testCase.prefix), ByteBuffer(text.begin(), text.end()));
        EXPECT_EQ(encoded, expected);
        EXPECT_EQ(StandardMessageCodec::decode(encoded), EncodableValue(text));

        // The same prefix counts the elements of a list.
        const EncodableList list(testCase.length, EncodableValue());
        const ByteBuffer encodedList = StandardMessageCodec::encode(EncodableValue(list));
        // Stops the test before the iterators below could run past the end of a buffer that is too
        // short.
        ASSERT_GE(encodedList.size(), 1 + testCase.prefix.size());
        EXPECT_EQ(ByteBuffer(encodedList.begin() + 1, encodedList.begin() + 1 + testCase.prefix.size()),
                  testCase.prefix);
        EXPECT_EQ(StandardMessageCodec::decode(encodedList), EncodableValue(list));
    }
}

TEST(StandardCodec, RoundTripsEveryType)
{
    const EncodableValue everything(EncodableList{
        EncodableValue(),
        true,
        false,
        int32_t{std::numeric_limits<int32_t>::min()},
        int64_t{std::numeric_limits<int64_t>::max()},
        -0.5,
        std::numeric_limits<double>::infinity(),
        "文本",
        std::vector<uint8_t>{0, 255},
        std::vector<int32_t>{-1, 7},
        std::vector<int64_t>{1LL << 40},
        std::vector<double>{0.25, -1e300},
        EncodableList{EncodableList{}, EncodableMap{}},
        EncodableMap{
            {1, "int key"}, {"nested", stringMap({{"deep", std::vector<double>{1.5}}})}, {true, EncodableValue()}},
    });
    // Shift the start by one byte at a time so that every alignment is exercised.
    for (int shift = 0; shift < 8; ++shift) {
        // The outer list header takes two bytes and the string's header two more, so the big value
        // starts at offset 4 + shift. Shifts 0 to 7 give the offsets 4 to 11, which cover each
        // remainder modulo 8.
        const EncodableValue value(EncodableList{EncodableValue(std::string(shift, 'p')), everything});
        EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(value)), value);
    }
    // NaN is not equal to itself, so it cannot take part in the comparison above.
    const ByteBuffer nan = StandardMessageCodec::encode(EncodableValue(std::nan("")));
    EXPECT_TRUE(std::isnan(*StandardMessageCodec::decode(nan).asDouble()));
}

TEST(StandardCodec, MalformedInputGivesAnError)
{
    // The doubles and 64-bit elements bring padding into the message, so some cuts fall inside
    // padding. The loop starts at length 0: an empty message is an error as well.
    const ByteBuffer whole = StandardMessageCodec::encode(
        EncodableValue(EncodableList{1.5, "text", std::vector<int64_t>{1, 2}, stringMap({{"a", int64_t{1}}})}));
    // Every truncation of a valid message fails cleanly.
    for (size_t length = 0; length < whole.size(); ++length)
        EXPECT_THROW(StandardMessageCodec::decode(std::span(whole.data(), length)), CodecError) << length;

    // Type 5 lies unused between int64 and float64. The huge counts of 0xffffffff come with a few
    // bytes of data, so they must be checked against what is left before memory is set aside for
    // them. The int32 list announces two elements and holds one, and the last row announces a
    // 16-bit size but has one byte of it.
    const std::vector<std::pair<const char *, ByteBuffer>> cases = {
        {"unknown type byte", bytes({5})},
        {"unknown type byte 14", bytes({14, 0})},
        {"trailing bytes", bytes({0, 0})},
        {"string of 4 GiB", bytes({7, 255, 0xff, 0xff, 0xff, 0xff, 'a'})},
        {"list of 4 G elements", bytes({12, 255, 0xff, 0xff, 0xff, 0xff, 0})},
        {"map of 4 G entries", bytes({13, 255, 0xff, 0xff, 0xff, 0xff, 0, 0})},
        {"float64 list of 4 G", bytes({11, 255, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"int32 list longer than data", bytes({9, 2, 0, 0, 1, 0, 0, 0})},
        {"uint16 size cut", bytes({7, 254, 1})},
    };
    for (const auto &[name, input] : cases)
        EXPECT_THROW(StandardMessageCodec::decode(input), CodecError) << name;

    // Deep nesting is refused instead of exhausting the stack.
    ByteBuffer deep;
    // Each round opens a list with one element, and the null at the end completes the innermost.
    // The message is well formed, so its depth is the sole reason to refuse it.
    for (int i = 0; i < 100000; ++i) {
        deep.push_back(12);
        deep.push_back(1);
    }
    deep.push_back(0);
    EXPECT_THROW(StandardMessageCodec::decode(deep), CodecError);
}

TEST(StandardMethodCodec, CallAndEnvelopes)
{
    const MethodCall call{"connect", stringMap({{"port", 7897}})};
    const ByteBuffer encodedCall = StandardMethodCodec::encodeMethodCall(call);
    // A call is two values in a row, the name and then the arguments, with no byte before them.
    // The port 7897 is 0x1ED9, stored as d9 1e 00 00.
    EXPECT_EQ(encodedCall, concat(bytes({7, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't'}),
                                  bytes({13, 1, 7, 4, 'p', 'o', 'r', 't', 3, 0xd9, 0x1e, 0, 0})));
    const MethodCall decoded = StandardMethodCodec::decodeMethodCall(encodedCall);
    EXPECT_EQ(decoded.method, "connect");
    EXPECT_EQ(decoded.argument("port")->asInteger(), 7897);
    // A call that starts with an int32 instead of a string has no method name.
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes({3, 1, 0, 0, 0, 0})), CodecError);

    // The envelope's leading byte counts for the float64 alignment.
    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(2.0),
              bytes({0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}));
    // After the status byte 1 come code, message and details. A missing message is written as
    // null, the first of the two zeros, so details keep their place.
    EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope("failed", std::nullopt, EncodableValue()),
              bytes({1, 7, 6, 'f', 'a', 'i', 'l', 'e', 'd', 0, 0}));

    const MethodResponse success =
        StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeSuccessEnvelope("ok"));
    ASSERT_TRUE(success.isSuccess());
    EXPECT_EQ(success.value(), EncodableValue("ok"));

    const MethodResponse failure = StandardMethodCodec::decodeEnvelope(
        StandardMethodCodec::encodeErrorEnvelope("not_started", "核心未启动", stringMap({{"n", 1}})));
    ASSERT_TRUE(failure.isError());
    EXPECT_EQ(failure.error()->code(), "not_started");
    EXPECT_EQ(failure.error()->message(), "核心未启动");
    EXPECT_EQ(failure.error()->details(), EncodableValue(stringMap({{"n", 1}})));

    const MethodResponse bare =
        StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope("x", std::nullopt, {}));
    ASSERT_TRUE(bare.isError());
    // The null comes back as no message, which differs from an empty one.
    EXPECT_FALSE(bare.error()->message().has_value());

    // An empty reply means that nobody handles the method, so it is a result of its own and not
    // malformed.
    EXPECT_TRUE(StandardMethodCodec::decodeEnvelope(ByteBuffer{}).isNotImplemented());
    // The refused envelopes have an unknown status byte, an error code that is an int32 instead of
    // a string, and a success without a value.
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes({2, 0})), CodecError);
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes({1, 3, 1, 0, 0, 0, 0, 0})), CodecError);
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes({0})), CodecError);
}

TEST(EncodableValue, TypingRules)
{
    EXPECT_FALSE(EncodableValue(true).isNumber());
    EXPECT_FALSE(EncodableValue(true).asInteger());
    EXPECT_FALSE(EncodableValue(1).asBool());
    EXPECT_EQ(EncodableValue(int32_t{-5}).asInteger(), -5);
    EXPECT_EQ(EncodableValue(int64_t{1} << 40).asInteger(), int64_t{1} << 40);
    // A narrower read gives nothing if the value does not fit, instead of cutting it.
    EXPECT_FALSE(EncodableValue(int64_t{1} << 40).asInt32());
    // A double is not read as an integer even if it is whole, whereas asNumber below accepts an
    // integer and widens it.
    EXPECT_FALSE(EncodableValue(2.0).asInteger());
    EXPECT_EQ(EncodableValue(2).asNumber(), 2.0);
    // C++ prefers the built-in conversion of a pointer to bool over the one to std::string, so
    // literals need a constructor of their own.
    EXPECT_TRUE(EncodableValue("x").isString()); // a literal is never a bool
    // Equality includes the type: the same number as int32 and as int64 makes two different
    // values, and so two different map keys.
    EXPECT_NE(EncodableValue(1), EncodableValue(int64_t{1}));
    EXPECT_NE(EncodableValue(1), EncodableValue(true));

    // The lookups by key give nothing both for a missing key and for a value of another type, such
    // as the double at "d". Callers cannot tell these two cases apart.
    const EncodableValue map(stringMap({{"s", "t"}, {"b", false}, {"i", int64_t{9}}, {"d", 1.0}}));
    EXPECT_EQ(map.stringAt("s"), "t");
    EXPECT_EQ(map.boolAt("b"), false);
    EXPECT_EQ(map.integerAt("i"), 9);
    EXPECT_FALSE(map.integerAt("d"));
    EXPECT_FALSE(map.stringAt("missing"));
    // On a value that is not a map, find gives a null pointer and does not throw.
    EXPECT_EQ(EncodableValue("not a map").find("s"), nullptr);
}

TEST(EncodableValue, DoubleConversionsAreRangeChecked)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The fraction is cut towards zero, so -1.5 becomes -1. Casting a double that is out of range
    // is undefined in C++, so the range has to be tested before the cast.
    EXPECT_EQ(doubleToInt32(7897.9), 7897);
    EXPECT_EQ(doubleToInt32(-1.5), -1);
    EXPECT_EQ(doubleToInt32(2147483647.0), 2147483647);
    // The range applies to the cut value: 2147483647.5 still fits, and 2147483648.0 is the first
    // that does not.
    EXPECT_EQ(doubleToInt32(2147483647.5), 2147483647);
    EXPECT_FALSE(doubleToInt32(2147483648.0));
    EXPECT_EQ(doubleToInt32(-2147483648.0), std::numeric_limits<int32_t>::min());
    EXPECT_FALSE(doubleToInt32(-2147483649.0));
    EXPECT_FALSE(doubleToInt32(nan));
    EXPECT_FALSE(doubleToInt32(inf));
    // This is 2^63, one more than the largest int64. That largest value has no exact double and
    // rounds up to 2^63, so the upper bound must be exclusive, while -2^63 is exact and allowed.
    EXPECT_FALSE(doubleToInt64(9223372036854775808.0));
    EXPECT_EQ(doubleToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
    // 2^53 + 1 has no exact double. The literal is already rounded to 9007199254740992 before the
    // call, so the conversion itself loses nothing.
    EXPECT_EQ(doubleToInt64(9007199254740993.0), 9007199254740992);
    EXPECT_FALSE(doubleToInt64(-inf));
    EXPECT_FALSE(doubleToInt64(nan));
}
