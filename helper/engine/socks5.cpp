// SOCKS5 messages; see socks5.h.
#include "helper/engine/socks5.h"

#include "platform/net/socks5_address.h"

#include <cstring>

namespace vorn::helper::engine::socks5 {
namespace {

// Builds the client's SOCKS5 messages and decodes the server's, with no I/O of its own. The
// handshake collects fed bytes in one buffer, takes the method choice from its front, issues the
// request, then parses the reply from what remains. Replies and UDP headers share one address
// reader, which tells input cut short from input that can never become valid.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuthentication = 0;
using platform::socks5::kAddressDomain;
using platform::socks5::kAddressIPv4;
using platform::socks5::kAddressIPv6;

void appendAddress(std::vector<uint8_t> &out, const IpAddress &address, uint16_t port)
{
    const std::string field =
        platform::socks5::encodeAddress(std::span<const uint8_t>(address.bytes.data(), address.size()), port);
    out.insert(out.end(), field.begin(), field.end());
}

// Reads ATYP, address and port at data[offset]; returns the bytes used, 0 when
// incomplete, -1 when malformed.
long readAddress(std::span<const uint8_t> data, size_t offset, std::optional<IpAddress> &address, uint16_t &port)
{
    // Both outputs stay untouched unless the whole field is present, so a caller can retry with
    // more bytes.
    if (data.size() <= offset)
        return 0;
    const uint8_t type = data[offset];
    size_t addressLength = 0;
    if (type == kAddressIPv4)
        addressLength = 4;
    else if (type == kAddressIPv6)
        addressLength = 16;
    else if (type == kAddressDomain) {
        if (data.size() <= offset + 1)
            return 0;
        // The length octet counts as part of the address: an 11-byte name gives 12, and 15 in
        // total with type and port.
        addressLength = 1 + size_t(data[offset + 1]);
    } else
        return -1;
    const size_t total = 1 + addressLength + 2;
    if (data.size() < offset + total)
        return 0;
    if (type == kAddressDomain) {
        // A name is skipped, not resolved; the reset also clears an address left from earlier use.
        address.reset();
    } else {
        IpAddress a;
        a.family = type == kAddressIPv4 ? 4 : 6;
        std::memcpy(a.bytes.data(), data.data() + offset + 1, addressLength);
        address = a;
    }
    // The port is big-endian: bytes 0x01 0xBB give 443.
    port = uint16_t(data[offset + 1 + addressLength] << 8 | data[offset + 2 + addressLength]);
    return long(total);
}

} // namespace

std::vector<uint8_t> greeting()
{
    return {kVersion, 1, kNoAuthentication};
}

std::vector<uint8_t> request(uint8_t command, const IpAddress &address, uint16_t port)
{
    std::vector<uint8_t> out{kVersion, command, 0};
    appendAddress(out, address, port);
    return out;
}

ReplyState parseReply(std::span<const uint8_t> data, Reply &reply)
{
    if (data.size() < 3)
        return ReplyState::Incomplete;
    if (data[0] != kVersion)
        return ReplyState::Malformed;
    // The address starts after version, code and a reserved byte, which is not checked.
    const long used = readAddress(data, 3, reply.boundAddress, reply.boundPort);
    if (used < 0)
        return ReplyState::Malformed;
    if (used == 0)
        return ReplyState::Incomplete;
    // A refusal is Complete too; judging the code is left to the caller.
    reply.code = data[1];
    reply.length = 3 + size_t(used);
    return ReplyState::Complete;
}

ClientHandshake::ClientHandshake(uint8_t command, const IpAddress &address, uint16_t port)
    : _command(command), _address(address), _port(port)
{
}

std::vector<uint8_t> ClientHandshake::greeting() const
{
    return socks5::greeting();
}

// Appends to what earlier calls left over, so messages may arrive split or joined. Once Ready or
// Failed is returned, a further call fails.
ClientHandshake::Step ClientHandshake::feed(std::span<const uint8_t> bytes)
{
    Step step;
    // Drops any request already queued in this step, so a failed handshake sends nothing more.
    auto fail = [&](std::string why) {
        _stage = Stage::Done;
        _buffer.clear();
        step.send.clear();
        step.status = Status::Failed;
        step.error = std::move(why);
        return step;
    };
    if (_stage == Stage::Done)
        return fail("the handshake is over");
    _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
    if (_stage == Stage::Choosing) {
        if (_buffer.size() < 2)
            return step;
        if (_buffer[0] != kVersion)
            return fail("malformed SOCKS5 reply");
        if (_buffer[1] != kNoAuthentication)
            return fail("the proxy wants authentication");
        // Removes only the method choice; bytes behind it stay as the start of the reply, and
        // parsing goes on in this same call.
        _buffer.erase(_buffer.begin(), _buffer.begin() + 2);
        step.send = request(_command, _address, _port);
        _stage = Stage::Replying;
    }
    const ReplyState state = parseReply(_buffer, step.reply);
    if (state == ReplyState::Malformed)
        return fail("malformed SOCKS5 reply");
    if (state == ReplyState::Incomplete) {
        if (_buffer.size() > kMaxReply)
            return fail("malformed SOCKS5 reply");
        return step;
    }
    if (step.reply.code != 0)
        return fail("the proxy refused: " + replyText(step.reply.code));
    // With an IPv4 reply of 10 bytes in a buffer of 14, the last 4 are the peer's data; they must
    // be copied out before the buffer is cleared.
    step.early.assign(_buffer.begin() + long(step.reply.length), _buffer.end());
    _buffer.clear();
    _buffer.shrink_to_fit();
    _stage = Stage::Done;
    step.status = Status::Ready;
    return step;
}

std::vector<uint8_t> udpHeader(const IpAddress &address, uint16_t port)
{
    std::vector<uint8_t> out{0, 0, 0};
    appendAddress(out, address, port);
    return out;
}

std::optional<UdpDatagram> parseUdpDatagram(std::span<const uint8_t> data)
{
    // The third byte is the fragment number, so non-zero means a fragment.
    if (data.size() < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0)
        return std::nullopt;
    std::optional<IpAddress> address;
    UdpDatagram out;
    const long used = readAddress(data, 3, address, out.port);
    // A domain name parses with a positive length but leaves the address unset, hence the second
    // test.
    if (used <= 0 || !address)
        return std::nullopt;
    out.address = *address;
    // For IPv4 the payload starts at 3 + 7 = 10.
    out.payloadOffset = 3 + size_t(used);
    return out;
}

std::string replyText(uint8_t code)
{
    static const char *const texts[] = {
        "succeeded",           "general failure",       "connection not allowed by ruleset",
        "network unreachable", "host unreachable",      "connection refused",
        "TTL expired",         "command not supported", "address type not supported"};
    // Codes 0 to 8 have a text; 9 becomes "reply code 9".
    if (code < std::size(texts))
        return texts[code];
    return "reply code " + std::to_string(code);
}

} // namespace vorn::helper::engine::socks5
