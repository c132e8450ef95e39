// The HTTP-proxy side of the local listener: CONNECT tunnels and requests with
// an absolute http:// URI (one request per upstream connection).
#pragma once

#include "core/flow.h"

#include <optional>
#include <string>

namespace vorn::core {

struct HttpTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string path; // origin form, for absolute-URI requests
};

// "host:port" or "[v6]:port" of a CONNECT request.
std::optional<HttpTarget> parseAuthority(std::string_view authority, std::uint16_t defaultPort);
// "http://host[:port]/path" of a proxied request.
std::optional<HttpTarget> parseAbsoluteUri(std::string_view uri);

// Serves a client whose first byte has already been read.
Task<void> serveHttpProxy(std::shared_ptr<Flow> flow, char firstByte);

} // namespace vorn::core
