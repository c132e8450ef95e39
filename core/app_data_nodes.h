// Finds a server node in the account's app data by its tag (the server name):
// its SOCKS5 address and the account's node credentials. Reads the app data
// with the same tolerance as the client (payload wrappers, a server list given
// as a list or as an object keyed by name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

struct NodeEndpoint {
    std::string tag;
    std::string host;
    std::uint16_t port = 0;
    std::string username; // empty: the node needs no authentication
    std::string password;
};

enum class NodeLookupError { NoAppData, UnknownTag, NoAddress };

struct NodeLookup {
    std::optional<NodeEndpoint> node;
    NodeLookupError error = NodeLookupError::UnknownTag;
};

NodeLookup findNode(std::string_view appDataJson, std::string_view tag);

// True when the text is a JSON object that carries a user or a server list.
bool looksLikeAppDataJson(std::string_view text);

} // namespace vorn::core
