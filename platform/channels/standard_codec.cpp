/*
 * Turns values, method calls and answer envelopes into bytes and back, and builds the method
 * types. One Writer appends to one buffer and one Reader walks one span, so padding counts from
 * the first byte of the whole message, envelope byte included. The decoders read the parts in the
 * order the encoders wrote them, then require the end of the input. Malformed bytes raise
 * CodecError, while a well-formed error answer becomes an exception only in valueOrThrow().
 */
#include "platform/channels/standard_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace vorn::platform {

// raw() and numberList() copy numbers straight from memory, so a big-endian machine would write
// their bytes in reverse.
static_assert(std::endian::native == std::endian::little, "the codec writes host-order numbers");

namespace {

// These numbers are the wire format, so changing one breaks every peer. 5 is not assigned, and the
// reader rejects it as unknown.
enum Type : uint8_t {
    typeNull = 0,
    typeTrue = 1,
    typeFalse = 2,
    typeInt32 = 3,
    typeInt64 = 4,
    typeFloat64 = 6,
    typeString = 7,
    typeUint8List = 8,
    typeInt32List = 9,
    typeInt64List = 10,
    typeFloat64List = 11,
    typeList = 12,
    typeMap = 13,
};

class Writer {
public:
    explicit Writer(ByteBuffer &out) : _out(out) {}

    void byte(uint8_t value) { _out.push_back(value); }

    // Adds no padding; a caller that needs an aligned number calls align() first. An int32 value
    // goes unpadded: 1 becomes 3, 1, 0, 0, 0.
    template <typename T> void raw(T value)
    {
        uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        _out.insert(_out.end(), bytes, bytes + sizeof(T));
    }

    // Counts from the start of the buffer, which must therefore hold the message from its first
    // byte. A float64 in a success envelope follows two bytes (0 and 6), gets six zeros and starts
    // at offset 8.
    void align(size_t alignment)
    {
        while (_out.size() % alignment != 0)
            _out.push_back(0);
    }

    // Picks the shortest form. 253 takes one byte; 254 would clash with the marker, so it becomes
    // 254, 254, 0; 65536 becomes 255 and four bytes.
    void size(size_t count)
    {
        if (count < 254) {
            byte(static_cast<uint8_t>(count));
        } else if (count <= 0xffff) {
            byte(254);
            raw(static_cast<uint16_t>(count));
        } else if (count <= 0xffffffffu) {
            byte(255);
            raw(static_cast<uint32_t>(count));
        } else {
            throw CodecError("value too large to encode");
        }
    }

    void bytes(const void *data, size_t length)
    {
        const auto *begin = static_cast<const uint8_t *>(data);
        _out.insert(_out.end(), begin, begin + length);
    }

    // The count precedes the padding, and the reader's numberList() follows the same order. A
    // float64 list of one item at offset 0 is 11, 1, six zeros, then eight bytes. An empty list is
    // padded too.
    template <typename T> void numberList(uint8_t type, const std::vector<T> &items)
    {
        byte(type);
        size(items.size());
        align(sizeof(T));
        bytes(items.data(), items.size() * sizeof(T));
    }

    void value(const EncodableValue &value)
    {
        std::visit(
            [&](const auto &item) {
                using T = std::decay_t<decltype(item)>;
                // The tests compare exact types, so a bool cannot land in an integer branch.
                // Whatever none of them matches is treated as a map, so a new alternative needs
                // its own branch before the last.
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(typeNull);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(item ? typeTrue : typeFalse);
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    byte(typeInt32);
                    raw(item);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    byte(typeInt64);
                    raw(item);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(typeFloat64);
                    align(8);
                    raw(item);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(typeString);
                    size(item.size());
                    bytes(item.data(), item.size());
                } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
                    numberList(typeUint8List, item);
                } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                    numberList(typeInt32List, item);
                } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                    numberList(typeInt64List, item);
                } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                    numberList(typeFloat64List, item);
                } else if constexpr (std::is_same_v<T, EncodableList>) {
                    byte(typeList);
                    size(item.size());
                    for (const auto &element : item)
                        this->value(element);
                } else {
                    byte(typeMap);
                    size(item.size());
                    for (const auto &[key, member] : item) {
                        this->value(key);
                        this->value(member);
                    }
                }
            },
            value.variant());
    }

private:
    ByteBuffer &_out;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : _bytes(bytes) {}

    // Cannot wrap below zero: _position moves only after need() or an equal check has shown that
    // the bytes are there.
    size_t left() const { return _bytes.size() - _position; }
    bool atEnd() const { return left() == 0; }

    uint8_t byte()
    {
        need(1);
        return _bytes[_position++];
    }

    template <typename T> T raw()
    {
        need(sizeof(T));
        T value;
        std::memcpy(&value, _bytes.data() + _position, sizeof(T));
        _position += sizeof(T);
        return value;
    }

    void align(size_t alignment)
    {
        // The outer remainder turns a full step into none: with alignment 8, position 2 gives 6
        // and position 8 gives 0, not 8.
        const size_t padding = (alignment - _position % alignment) % alignment;
        need(padding);
        _position += padding;
    }

    size_t size()
    {
        const uint8_t first = byte();
        if (first < 254)
            return first;
        if (first == 254)
            return raw<uint16_t>();
        return raw<uint32_t>();
    }

    template <typename T> std::vector<T> numberList()
    {
        const size_t count = size();
        align(sizeof(T));
        // Dividing the bytes left avoids the overflow that multiplying the count could cause. The
        // check must come before the vector is made, so that a false count allocates nothing.
        if (count > left() / sizeof(T))
            throw CodecError("list longer than the message");
        std::vector<T> items(count);
        std::memcpy(items.data(), _bytes.data() + _position, count * sizeof(T));
        _position += count * sizeof(T);
        return items;
    }

    EncodableValue value(size_t depth = 0)
    {
        // The outermost value has depth 0, so a value inside 256 lists is still read and one
        // inside 257 is refused. This bounds the recursion, and with it the stack.
        if (depth > StandardMessageCodec::maxDepth)
            throw CodecError("values nested too deeply");
        const uint8_t type = byte();
        switch (type) {
        case typeNull:
            return {};
        case typeTrue:
            return true;
        case typeFalse:
            return false;
        case typeInt32:
            return raw<int32_t>();
        case typeInt64:
            return raw<int64_t>();
        case typeFloat64:
            align(8);
            return raw<double>();
        case typeString: {
            const size_t length = size();
            need(length);
            std::string text(reinterpret_cast<const char *>(_bytes.data() + _position), length);
            _position += length;
            return text;
        }
        case typeUint8List:
            return numberList<uint8_t>();
        case typeInt32List:
            return numberList<int32_t>();
        case typeInt64List:
            return numberList<int64_t>();
        case typeFloat64List:
            return numberList<double>();
        case typeList: {
            const size_t count = size();
            // Every element takes at least its type byte.
            if (count > left())
                throw CodecError("list longer than the message");
            EncodableList items;
            items.reserve(count);
            for (size_t i = 0; i < count; ++i)
                items.push_back(value(depth + 1));
            return items;
        }
        case typeMap: {
            const size_t count = size();
            // A key and its member take at least one type byte each: with 5 bytes left, 2 entries
            // pass and 3 do not.
            if (count > left() / 2)
                throw CodecError("map longer than the message");
            EncodableMap map;
            for (size_t i = 0; i < count; ++i) {
                // The key is read in a statement of its own because C++ does not fix the order in
                // which function arguments are evaluated, and the key comes first in the bytes.
                // For a repeated key the last member wins.
                EncodableValue key = value(depth + 1);
                map.insert_or_assign(std::move(key), value(depth + 1));
            }
            return map;
        }
        default:
            throw CodecError("unknown type byte " + std::to_string(type));
        }
    }

private:
    void need(size_t count) const
    {
        if (count > left())
            throw CodecError("message truncated");
    }

    std::span<const uint8_t> _bytes;
    size_t _position = 0;
};

void expectEnd(const Reader &reader)
{
    if (!reader.atEnd())
        throw CodecError("unexpected bytes after the value");
}

} // namespace

ByteBuffer StandardMessageCodec::encode(const EncodableValue &value)
{
    ByteBuffer out;
    Writer(out).value(value);
    return out;
}

EncodableValue StandardMessageCodec::decode(std::span<const uint8_t> bytes)
{
    Reader reader(bytes);
    EncodableValue value = reader.value();
    expectEnd(reader);
    return value;
}

ByteBuffer StandardMethodCodec::encodeMethodCall(const MethodCall &call)
{
    ByteBuffer out;
    Writer writer(out);
    writer.value(EncodableValue(call.method));
    writer.value(call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(std::span<const uint8_t> bytes)
{
    Reader reader(bytes);
    EncodableValue method = reader.value();
    if (!method.asString())
        throw CodecError("method name is not a string");
    MethodCall call{*method.asString(), reader.value()};
    expectEnd(reader);
    return call;
}

ByteBuffer StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue &value)
{
    ByteBuffer out;
    Writer writer(out);
    // The kind byte is written even for a null value. That answer is 0, 0, which decodeEnvelope()
    // can tell from the empty buffer of "not implemented".
    writer.byte(0);
    writer.value(value);
    return out;
}

ByteBuffer StandardMethodCodec::encodeErrorEnvelope(const std::string &code, const std::optional<std::string> &message,
                                                    const EncodableValue &details)
{
    ByteBuffer out;
    Writer writer(out);
    writer.byte(1);
    writer.value(EncodableValue(code));
    // A missing message is still written, as null, because the reader expects three values after
    // the kind byte. Code "E" with neither message nor details gives 1, 7, 1, 69, 0, 0.
    writer.value(message ? EncodableValue(*message) : EncodableValue());
    writer.value(details);
    return out;
}

ByteBuffer StandardMethodCodec::encodeErrorEnvelope(const PlatformError &error)
{
    return encodeErrorEnvelope(error.code(), error.message(), error.details());
}

MethodResponse StandardMethodCodec::decodeEnvelope(std::span<const uint8_t> bytes)
{
    // Must come before the first read, which would report an empty buffer as truncated.
    if (bytes.empty())
        return MethodResponse::ofNotImplemented();
    Reader reader(bytes);
    const uint8_t kind = reader.byte();
    if (kind == 0) {
        EncodableValue value = reader.value();
        expectEnd(reader);
        return MethodResponse::ofValue(std::move(value));
    }
    if (kind != 1)
        throw CodecError("unknown envelope " + std::to_string(kind));
    // Separate statements fix the order of the reads. Details may be any value, so only code and
    // message have their types checked.
    EncodableValue code = reader.value();
    EncodableValue message = reader.value();
    EncodableValue details = reader.value();
    expectEnd(reader);
    if (!code.asString())
        throw CodecError("error code is not a string");
    if (!message.isNull() && !message.asString())
        throw CodecError("error message is not a string");
    std::optional<std::string> text;
    if (message.asString())
        text = *message.asString();
    return MethodResponse::ofError(PlatformError(*code.asString(), std::move(text), std::move(details)));
}

// --- the method types ---

namespace {
std::string describeError(const std::string &code, const std::optional<std::string> &message)
{
    return message ? code + ": " + *message : code;
}
} // namespace

// _what is built from the members, as the parameters have been moved from by then. This relies on
// _code and _message being declared before _what, since members are initialised in declaration
// order.
PlatformError::PlatformError(std::string code, std::optional<std::string> message, EncodableValue details)
    : _code(std::move(code)), _message(std::move(message)), _details(std::move(details)),
      _what(describeError(_code, _message))
{
}

NotImplementedError::NotImplementedError(std::string channel, std::string method)
    : _channel(std::move(channel)), _method(std::move(method)),
      _what("No implementation found for method " + _method + " on channel " + _channel)
{
}

MethodResponse MethodResponse::ofValue(EncodableValue value)
{
    MethodResponse response;
    response._kind = Kind::success;
    response._value = std::move(value);
    return response;
}

// No other factory fills the optional, so it holds an error just when the kind is error;
// valueOrThrow() dereferences it on that ground.
MethodResponse MethodResponse::ofError(PlatformError error)
{
    MethodResponse response;
    response._kind = Kind::error;
    response._error.emplace(std::move(error));
    return response;
}

MethodResponse MethodResponse::ofNotImplemented()
{
    MethodResponse response;
    response._kind = Kind::notImplemented;
    return response;
}

EncodableValue MethodResponse::valueOrThrow(const std::string &channel, const std::string &method) const
{
    switch (_kind) {
    case Kind::success:
        return _value;
    case Kind::error:
        throw *_error;
    case Kind::notImplemented:
        break;
    }
    throw NotImplementedError(channel, method);
}

} // namespace vorn::platform
