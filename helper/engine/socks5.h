// The client side of SOCKS5 (no authentication) as byte messages: the greeting,
// CONNECT and UDP ASSOCIATE requests, the server's replies, the whole client
// handshake as one step machine, and the header of relayed UDP datagrams. No I/O
// here; the TCP relay and the UDP associations drive the exchange.
#pragma once

#include "helper/engine/packet.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::helper::engine::socks5 {

enum : uint8_t { kCommandConnect = 1, kCommandUdpAssociate = 3 };

// Version 5, one method: no authentication.
std::vector<uint8_t> greeting();

std::vector<uint8_t> request(uint8_t command, const IpAddress &address, uint16_t port);

struct Reply {
    size_t length = 0;                     // bytes the reply took
    uint8_t code = 0;                      // 0 is success
    std::optional<IpAddress> boundAddress; // unset for a domain name
    uint16_t boundPort = 0;
};

enum class ReplyState { Incomplete, Malformed, Complete };

ReplyState parseReply(std::span<const uint8_t> data, Reply &reply);

// One client handshake: greeting, method choice, request, reply. The caller
// sends the greeting, then feeds whatever the server sends, however it is cut
// up; each step says what to send now and whether the handshake needs more,
// is ready or has failed.
class ClientHandshake {
public:
    ClientHandshake(uint8_t command, const IpAddress &address, uint16_t port);

    static constexpr size_t kMaxReply = 512; // the longest sound answer is 2 + 262 bytes

    std::vector<uint8_t> greeting() const;

    enum class Status { NeedMore, Ready, Failed };
    struct Step {
        Status status = Status::NeedMore;
        std::vector<uint8_t> send;  // to send before anything else, whatever the status
        Reply reply;                // Ready: the server's reply
        std::vector<uint8_t> early; // Ready: what the server sent after its reply
        std::string error;          // Failed: why, for the log
    };
    Step feed(std::span<const uint8_t> bytes);

private:
    enum class Stage { Choosing, Replying, Done };
    uint8_t _command;
    IpAddress _address;
    uint16_t _port;
    Stage _stage = Stage::Choosing;
    std::vector<uint8_t> _buffer;
};

// The header put in front of each relayed UDP datagram.
std::vector<uint8_t> udpHeader(const IpAddress &address, uint16_t port);

struct UdpDatagram {
    IpAddress address;
    uint16_t port = 0;
    size_t payloadOffset = 0;
};

// A datagram from the relay; nothing for fragments, domain names and short input.
std::optional<UdpDatagram> parseUdpDatagram(std::span<const uint8_t> data);

// The text of a reply code, for the log.
std::string replyText(uint8_t code);

} // namespace vorn::helper::engine::socks5
