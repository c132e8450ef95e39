/*
 * Searches loosely structured app data JSON for a server and its SOCKS credentials. Both entry
 * points parse without exceptions and peel off wrapper objects, looking at no more than five
 * levels. The lookup collects node_auth on the way down, takes the server list from the level
 * where the walk stops, and then matches the tag and checks the address. Each failing stage maps
 * to its own kind of error.
 */
#include "core/app_data_nodes.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace vorn::core {
namespace {

using Json = nlohmann::json;

const char *const kWrapperKeys[] = {"data", "Data", "app_data", "appData", "AppData", "payload", "Payload"};
const char *const kServerListKeys[] = {"servers", "Servers", "server_list", "serverList"};
const char *const kAppDataKeys[] = {"user", "User", "vorn_user", "vornUser", "VornUser", "servers", "Servers"};

// Accepts an object or a string that itself contains JSON text of an object. Anything else becomes
// an empty object, so callers need no separate error path.
Json asObject(const Json &value)
{
    if (value.is_object())
        return value;
    if (value.is_string()) {
        Json decoded = Json::parse(value.get<std::string>(), nullptr, false);
        if (!decoded.is_discarded() && decoded.is_object())
            return decoded;
    }
    return Json::object();
}

// The order of the key array decides which key wins, not the order in the document. A key holding
// null counts as present. The returned pointer refers into the object and is valid only while that
// object is unchanged.
const Json *firstPresent(const Json &object, const char *const *keys, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (auto it = object.find(keys[i]); it != object.end())
            return &*it;
    return nullptr;
}

std::string textOf(const Json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

// Takes an integer or a string made up entirely of one: 443 and "443" both give 443, while "443x",
// " 443", 0 and 70000 give nothing.
std::optional<std::uint16_t> portOf(const Json &value)
{
    long port = 0;
    if (value.is_number_integer()) {
        port = value.get<long>();
    } else if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::optional<Json> serverByName(const Json &list, std::string_view tag)
{
    if (list.is_object()) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (!it->is_object())
                continue;
            auto name = it->find("name");
            // In an object-shaped list the entry's own name takes precedence, and the key stands
            // in when the name is absent or null. Array entries have no such fallback and need a
            // name.
            std::string serverName = name != it->end() && !name->is_null() ? textOf(*name) : it.key();
            if (serverName == tag)
                return *it;
        }
    } else if (list.is_array()) {
        for (const auto &item : list)
            if (item.is_object() && item.contains("name") && textOf(item["name"]) == tag)
                return item;
    }
    return std::nullopt;
}

} // namespace

bool looksLikeAppDataJson(std::string_view text)
{
    Json root = Json::parse(text, nullptr, false);
    for (int depth = 0; depth < 5 && !root.is_discarded() && root.is_object(); ++depth) {
        if (firstPresent(root, kAppDataKeys, std::size(kAppDataKeys)) != nullptr)
            return true;
        const Json *wrapped = firstPresent(root, kWrapperKeys, std::size(kWrapperKeys));
        if (wrapped == nullptr)
            return false;
        // asObject returns a separate value, so replacing root is fine although wrapped points
        // into it. An undecodable wrapper becomes an empty object, and the next pass then returns
        // false.
        root = asObject(*wrapped);
    }
    return false;
}

NodeLookup findNode(std::string_view appDataJson, std::string_view tag)
{
    NodeLookup result;
    Json top = Json::parse(appDataJson, nullptr, false);
    if (top.is_discarded() || !top.is_object()) {
        result.error = NodeLookupError::NoAppData;
        return result;
    }
    // Walk down the payload wrappers; the credentials may sit at any level on the way.
    Json root = top;
    Json nodeAuth = Json::object();
    for (int depth = 0; depth <= 4; ++depth) {
        // A deeper node_auth replaces one found further out; levels without one leave the earlier
        // value in place.
        if (auto auth = root.find("node_auth"); auth != root.end() && auth->is_object())
            nodeAuth = *auth;
        const Json *wrapped = firstPresent(root, kWrapperKeys, std::size(kWrapperKeys));
        if (wrapped == nullptr || depth == 4)
            break;
        Json next = asObject(*wrapped);
        // An empty or undecodable wrapper ends the walk at the current level, so a server list
        // beside it can still be found.
        if (next.empty())
            break;
        root = std::move(next);
    }
    // Only the level where the walk ended is searched: in {"data":{"servers":[]}} that is the
    // inner object.
    const Json *servers = firstPresent(root, kServerListKeys, std::size(kServerListKeys));
    if (servers == nullptr) {
        result.error = NodeLookupError::NoAppData;
        return result;
    }
    // A list given as an array is used directly; other shapes go through asObject, which also
    // unpacks an object stored as a string.
    Json list = servers->is_array() ? *servers : asObject(*servers);
    auto server = serverByName(list, tag);
    if (!server) {
        result.error = NodeLookupError::UnknownTag;
        return result;
    }
    auto host = server->find("host");
    auto port = server->find("port");
    std::optional<std::uint16_t> portNumber = port != server->end() ? portOf(*port) : std::nullopt;
    // The host must be a non-empty string and the port in range; a matching server that lacks
    // either is reported as NoAddress, not as an unknown tag.
    if (host == server->end() || !host->is_string() || host->get<std::string>().empty() || !portNumber) {
        result.error = NodeLookupError::NoAddress;
        return result;
    }
    NodeEndpoint node;
    node.tag = std::string(tag);
    node.host = host->get<std::string>();
    node.port = *portNumber;
    if (auto user = nodeAuth.find("username"); user != nodeAuth.end() && user->is_string())
        node.username = user->get<std::string>();
    if (auto pass = nodeAuth.find("password"); pass != nodeAuth.end() && pass->is_string())
        node.password = pass->get<std::string>();
    // On success error still has its default, UnknownTag, so callers must test node first.
    result.node = std::move(node);
    return result;
}

} // namespace vorn::core
