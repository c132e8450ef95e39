// The standard message codec and method codec: the public binary format of
// channel messages. A value is one type byte and its payload, little-endian:
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64 (after zero padding to a
//   multiple of 8 bytes from the start of the message), 7 string (UTF-8),
//   8 uint8 list, 9 int32 list (padded to 4), 10 int64 list (padded to 8),
//   11 float64 list (padded to 8), 12 list, 13 map (key, value, key, value...).
// Sizes and counts come first: one byte below 254; 254 and a uint16; 255 and a
// uint32. A method call is the name (a string value) then the arguments value.
// An answer envelope is 0 then the value, or 1 then code, message and details;
// an empty answer means "not implemented".
// Decoding checks every length against the bytes left and the nesting depth, so
// malformed input gives a CodecError, never a crash or a huge allocation.
#pragma once

#include "platform/channels/encodable_value.h"
#include "platform/channels/method_types.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace vorn::platform {

using ByteBuffer = std::vector<uint8_t>;

class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StandardMessageCodec {
public:
    static ByteBuffer encode(const EncodableValue &value);
    // The whole buffer must be one value; throws CodecError.
    static EncodableValue decode(std::span<const uint8_t> bytes);

    // Nesting deeper than this is refused when decoding.
    static constexpr size_t maxDepth = 256;
};

class StandardMethodCodec {
public:
    static ByteBuffer encodeMethodCall(const MethodCall &call);
    // Throws CodecError (also when the name is no string).
    static MethodCall decodeMethodCall(std::span<const uint8_t> bytes);

    static ByteBuffer encodeSuccessEnvelope(const EncodableValue &value);
    static ByteBuffer encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message,
                                          const EncodableValue &details);
    static ByteBuffer encodeErrorEnvelope(const PlatformError &error);
    // Any answer: an empty buffer is "not implemented". Throws CodecError.
    static MethodResponse decodeEnvelope(std::span<const uint8_t> bytes);
};

} // namespace vorn::platform
