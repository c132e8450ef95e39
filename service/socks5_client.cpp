/*
 * Carries out the client side of a SOCKS5 exchange on one blocking socket: connect, agree on a
 * method, log in when credentials are given, send one request and read its reply. Both public
 * calls go through request() and differ only in command and target. The first failure sets
 * result.error and returns at once.
 */
#include "service/socks5_client.h"

namespace vorn::service {

using namespace socks5;

namespace {

Socks5ClientResult request(const SocketAddress &server, uint8_t command, const Target &target,
                           const std::optional<Socks5Credentials> &credentials, std::chrono::milliseconds limit)
{
    Socks5ClientResult result;
    int error = 0;
    result.control = connectTcp(server, limit, &error);
    if (!result.control) {
        result.error = "cannot reach the SOCKS5 server";
        return result;
    }
    const int fd = result.control.get();
    setReceiveTimeout(fd, limit);

    // Only one method is offered, so the server can take it or refuse, and one comparison settles
    // the outcome.
    const uint8_t method = credentials ? kMethodUserPassword : kMethodNoAuth;
    const uint8_t greeting[3] = {kVersion, 1, method};
    uint8_t choice[2];
    if (!writeAll(fd, greeting, 3) || !readExact(fd, choice, 2) || choice[0] != kVersion) {
        result.error = "bad greeting reply";
        return result;
    }
    if (choice[1] != method) {
        result.error = "authentication method refused";
        return result;
    }
    if (credentials) {
        // Each length travels in one byte; a size of 256 would be cast to 0 and misalign the
        // message.
        if (credentials->username.size() > 255 || credentials->password.size() > 255) {
            result.error = "credentials too long";
            return result;
        }
        std::string auth{static_cast<char>(kAuthVersion), static_cast<char>(credentials->username.size())};
        auth += credentials->username;
        auth.push_back(static_cast<char>(credentials->password.size()));
        auth += credentials->password;
        uint8_t status[2];
        if (!writeAll(fd, auth) || !readExact(fd, status, 2)) {
            result.error = "authentication failed";
            return result;
        }
        if (status[1] != 0) {
            result.error = "authentication failed";
            return result;
        }
    }
    auto address = encodeAddress(target);
    if (!address) {
        result.error = "bad target";
        return result;
    }
    std::string message{static_cast<char>(kVersion), static_cast<char>(command), 0};
    message += *address;
    uint8_t head[3];
    if (!writeAll(fd, message) || !readExact(fd, head, 3) || head[0] != kVersion) {
        result.error = "no reply to the request";
        return result;
    }
    // Stored before the address is read, so the caller has the server's code even if the rest
    // fails.
    result.reply = head[1];
    auto bound = readAddress(fd);
    if (!bound) {
        result.error = "bad reply address";
        return result;
    }
    // A bound address that is not numeric leaves result.bound at its default, with length 0, and
    // is no error.
    if (auto numeric = SocketAddress::fromNumeric(bound->host, bound->port))
        result.bound = *numeric;
    if (result.reply != kSucceeded) {
        result.error = "request refused with reply " + std::to_string(result.reply);
        return result;
    }
    // A tunnel may stay silent for long, so the limit ends with the handshake.
    setReceiveTimeout(fd, std::chrono::milliseconds(0));
    return result;
}

} // namespace

Socks5ClientResult socks5Connect(const SocketAddress &server, const Target &target,
                                 const std::optional<Socks5Credentials> &credentials, std::chrono::milliseconds limit)
{
    return request(server, kCommandConnect, target, credentials, limit);
}

Socks5ClientResult socks5UdpAssociate(const SocketAddress &server, const std::optional<Socks5Credentials> &credentials,
                                      std::chrono::milliseconds limit)
{
    // Port 0 leaves the sending port open.
    return request(server, kCommandUdpAssociate, Target{"0.0.0.0", 0}, credentials, limit);
}

} // namespace vorn::service
