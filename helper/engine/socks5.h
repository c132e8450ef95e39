// The client side of SOCKS5 (no authentication) as byte messages: the greeting,
// CONNECT and UDP ASSOCIATE requests, the server's replies and the header of
// relayed UDP datagrams. No I/O here; the engine drives the exchange.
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

// The server's method choice; nothing while fewer than 2 bytes are there, else
// whether it chose "no authentication".
std::optional<bool> parseMethodChoice(std::span<const uint8_t> data);

std::vector<uint8_t> request(uint8_t command, const IpAddress &address, uint16_t port);

struct Reply {
    size_t length = 0; // bytes the reply took
    uint8_t code = 0;  // 0 is success
    std::optional<IpAddress> boundAddress; // unset for a domain name
    uint16_t boundPort = 0;
};

enum class ReplyState { Incomplete, Malformed, Complete };

ReplyState parseReply(std::span<const uint8_t> data, Reply &reply);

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
