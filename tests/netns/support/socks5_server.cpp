// The namespace tests' SOCKS5 server; see socks5_server.h.
#include "tests/netns/support/socks5_server.h"

#include <stdexcept>

namespace vorn::test {

// Returns only once the server is listening. If start() fails, the constructor throws with its
// error text; ~Socks5Server() is then not run, but the members already built, _server among them,
// are destroyed.
Socks5Server::Socks5Server(Options options) : _listenAddress(options.listenAddress)
{
    service::Socks5ServerOptions serverOptions;
    serverOptions.host = options.listenAddress;
    serverOptions.refuse = options.refuse;
    serverOptions.outgoingDevice = std::move(options.outgoingDevice);
    serverOptions.redirectTcp = std::move(options.redirectTcp);
    serverOptions.redirectUdp = std::move(options.redirectUdp);
    _server = std::make_unique<service::Socks5Server>(std::move(serverOptions));
    std::string error;
    if (!_server->start(&error))
        throw std::runtime_error("SOCKS5 server: " + error);
}

Socks5Server::~Socks5Server() = default;

std::string Socks5Server::url() const
{
    const bool v6 = _listenAddress.find(':') != std::string::npos;
    return "socks5://" + (v6 ? "[" + _listenAddress + "]" : _listenAddress) + ":" + std::to_string(port());
}

} // namespace vorn::test
