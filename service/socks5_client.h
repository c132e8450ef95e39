// A blocking SOCKS5 client for tools and tests: CONNECT and UDP ASSOCIATE
// through a SOCKS5 server, with optional username/password authentication.
#pragma once

#include "service/socket_util.h"
#include "service/socks5_protocol.h"

#include <chrono>
#include <optional>
#include <string>

namespace vorn::service {

struct Socks5Credentials {
    std::string username;
    std::string password;
};

struct Socks5ClientResult {
    UniqueFd control;    // the connection to the server (the tunnel for CONNECT)
    SocketAddress bound; // BND.ADDR/PORT of the reply (the UDP relay for UDP ASSOCIATE)
    int reply = -1;      // the server's reply code; -1 when none was read
    std::string error;   // empty on success

    bool ok() const { return error.empty(); }
};

Socks5ClientResult socks5Connect(const SocketAddress &server, const socks5::Target &target,
                                 const std::optional<Socks5Credentials> &credentials,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// Opens an association; send datagrams built with socks5::packUdp to result.bound
// and keep result.control open while the association is needed.
Socks5ClientResult socks5UdpAssociate(const SocketAddress &server, const std::optional<Socks5Credentials> &credentials,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace vorn::service
