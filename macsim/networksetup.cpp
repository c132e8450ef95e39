/*
 * Turns a networksetup command line into reads or locked updates of the network configuration
 * store and formats the answer as text and a status. The dispatcher at the end matches the option
 * exactly, then either passes a listing or getter the configuration from store.read(), or passes a
 * setter the store itself. Setters check their arguments first and change the configuration inside
 * store.updateIf, so a malformed call never reaches the store. Proxy options share one set of
 * functions: a table maps the option's proxy name to a key prefix, and the keys are built from
 * that prefix, as in HTTP + Port.
 */
#include "macsim/networksetup.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

namespace vorn::macsim {
namespace {

using platform::Json;
using platform::NetworkConfig;
using platform::NetworkService;

constexpr const char *kAsteriskHeader = "An asterisk (*) denotes that a network service is disabled.\n";
constexpr const char *kInvalidParameters = "** Error: The parameters were not valid.\n";
// The status failure() uses unless told otherwise. Store errors and unknown options return 1
// instead.
constexpr int kErrorStatus = 4;

// networksetup's name of a proxy kind -> the key prefix in the Proxies protocol.
const std::map<std::string, std::string, std::less<>> kProxyKinds = {
    {"webproxy", "HTTP"}, {"securewebproxy", "HTTPS"}, {"socksfirewallproxy", "SOCKS"},
    {"ftpproxy", "FTP"},  {"streamingproxy", "RTSP"},  {"gopherproxy", "Gopher"},
};

// Puts the message in the standard output field and leaves the error field empty, so callers that
// capture only standard output still see it.
ToolResult failure(std::string text, int status = kErrorStatus)
{
    return {status, std::move(text), {}};
}

ToolResult unrecognized(const std::string &name)
{
    return failure(name + " is not a recognized network service.\n");
}

// Renders a stored port whatever JSON type it has: 8080, 8080.0 and "8080" all print as 8080. The
// integer test comes first because is_number() also holds for integers.
std::string portText(const Json &value)
{
    if (value.is_number_integer())
        return std::to_string(value.get<long long>());
    if (value.is_number())
        return std::to_string(static_cast<long long>(value.get<double>()));
    if (value.is_string())
        return value.get<std::string>();
    // Booleans, null, arrays and objects print like a missing port.
    return "0";
}

// Reads an on/off key that may be stored as a boolean or a number. A missing key, or a value of
// another type such as the string "1", counts as off.
bool flagSet(const Json &proxies, const std::string &key)
{
    const auto it = proxies.find(key);
    if (it == proxies.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

// Accepts 0 to 65535 with nothing before or after the digits. from_chars skips no blanks and takes
// no plus sign, and an empty text is an error.
std::optional<int> parsePort(const std::string &text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects "80a", where parsing stops after 80; the range check rejects -1 and
    // 70000, which parse as integers.
    if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return std::nullopt;
    return value;
}

// Reads on or off in any letter case; none for other words, so callers can tell a bad argument
// from off.
std::optional<bool> parseState(const std::string &text)
{
    std::string lower = text;
    // Taking the character as unsigned char matters: std::tolower is undefined for negative
    // values, which non-ASCII bytes can have where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "on")
        return true;
    if (lower == "off")
        return false;
    return std::nullopt;
}

// Prefers the interface's hardware port name and falls back to its type; empty for a service
// without an interface.
std::string hardwarePortOf(const NetworkService &service)
{
    if (!service.interface)
        return {};
    if (service.interface->hardwarePort)
        return *service.interface->hardwarePort;
    return service.interface->type;
}

// Prints services in the order orderedServices() gives, with an asterisk directly before the name
// of a disabled one. Services without a name are left out.
ToolResult listAllNetworkServices(const NetworkConfig &config)
{
    std::string out = kAsteriskHeader;
    for (const auto *service : config.orderedServices())
        if (service->name)
            out += (service->enabled ? "" : "*") + *service->name + "\n";
    return {0, out, {}};
}

ToolResult listNetworkServiceOrder(const NetworkConfig &config)
{
    std::string out = kAsteriskHeader;
    int number = 0;
    for (const auto *service : config.orderedServices()) {
        if (!service->name)
            continue;
        // The counter advances only for enabled services. With the second of three disabled, the
        // marks are (1), (*) and (2).
        const std::string mark = service->enabled ? std::to_string(++number) : "*";
        out += "(" + mark + ") " + *service->name + "\n";
        // A service with no interface or no BSD name keeps its line, with nothing after "Device:
        // ".
        const std::string device =
            service->interface && service->interface->bsdName ? *service->interface->bsdName : std::string();
        out += "(Hardware Port: " + hardwarePortOf(*service) + ", Device: " + device + ")\n\n";
    }
    return {0, out, {}};
}

// Each port's block starts with a blank line, so the output does too. The VLAN heading is printed
// even with no ports, and no entries follow it.
ToolResult listAllHardwarePorts(const NetworkConfig &config)
{
    std::string out;
    for (const auto &port : config.hardwarePorts)
        out += "\nHardware Port: " + port.name + "\nDevice: " + port.device +
               "\nEthernet Address: " + (port.address.empty() ? "N/A" : port.address) + "\n";
    out += "\nVLAN Configurations\n===================\n";
    return {0, out, {}};
}

// Gives readers an object in every case, empty if the service has no Proxies entry or one of
// another type, so they can look up keys without checking first. It returns a copy; changes go
// through changeProxies.
Json proxiesOf(const NetworkService &service)
{
    const auto it = service.protocols.find(platform::kSCNetworkProtocolTypeProxies);
    return it != service.protocols.end() && it->is_object() ? *it : Json::object();
}

// Here kind is the key prefix, not the option's name: for HTTP it reads HTTPEnable, HTTPProxy,
// HTTPPort and HTTPProxyAuthenticated. Missing keys print as No, an empty server, 0 and 0.
ToolResult getProxy(const NetworkConfig &config, const std::string &kind, const std::string &name)
{
    const auto *service = config.serviceNamed(name);
    if (!service)
        return unrecognized(name);
    const Json proxies = proxiesOf(*service);
    std::string out = std::string("Enabled: ") + (flagSet(proxies, kind + "Enable") ? "Yes" : "No") + "\n";
    out += "Server: " + proxies.value(kind + "Proxy", std::string()) + "\n";
    const auto port = proxies.find(kind + "Port");
    out += "Port: " + (port == proxies.end() ? std::string("0") : portText(*port)) + "\n";
    out += std::string("Authenticated Proxy Enabled: ") + (flagSet(proxies, kind + "ProxyAuthenticated") ? "1" : "0") +
           "\n";
    return {0, out, {}};
}

ToolResult getBypassDomains(const NetworkConfig &config, const std::string &name)
{
    const auto *service = config.serviceNamed(name);
    if (!service)
        return unrecognized(name);
    const Json proxies = proxiesOf(*service);
    const auto list = proxies.find(platform::kSCPropNetProxiesExceptionsList);
    std::string out;
    if (list != proxies.end() && list->is_array())
        for (const auto &entry : *list)
            if (entry.is_string())
                out += entry.get<std::string>() + "\n";
    // Covers a missing list, an empty one, and one holding no strings, since other entries are
    // skipped above.
    if (out.empty())
        out = "There aren't any bypass domains set on " + name + ".\n";
    return {0, out, {}};
}

// Runs a change of one service's proxy settings under the store's lock.
ToolResult changeProxies(platform::NetworkConfigStore &store, const std::string &name,
                         const std::function<void(Json &)> &change)
{
    // The callback's result tells whether the service was found, which decides between an empty
    // success and the unrecognized service message after the update.
    const bool found = store.updateIf([&](NetworkConfig &config) {
        auto *service = config.serviceNamed(name);
        if (!service)
            return false;
        // The reference points into the configuration being updated, so the change lands there.
        // Indexing adds a null entry if the protocol is missing, and the next check makes that an
        // object before keys are set.
        Json &proxies = service->protocols[platform::kSCNetworkProtocolTypeProxies];
        if (!proxies.is_object())
            proxies = Json::object();
        change(proxies);
        return true;
    });
    return found ? ToolResult{} : unrecognized(name);
}

ToolResult setProxy(platform::NetworkConfigStore &store, const std::string &kind, const Arguments &args)
{
    // -setwebproxy <service> <domain> <port> [on|off <user> <password>]
    if (args.size() != 4 && args.size() != 7)
        return failure(kInvalidParameters);
    // The port and the authentication state are both checked before the update starts, so the
    // callback has nothing left to reject halfway through.
    const auto port = parsePort(args[3]);
    if (!port)
        return failure(args[3] + " is not a valid port number.\n");
    // Stays empty in the four-argument form, which leaves stored authentication keys as they were;
    // an explicit off writes 0.
    std::optional<bool> authenticated;
    if (args.size() == 7) {
        authenticated = parseState(args[4]);
        if (!authenticated)
            return failure(kInvalidParameters);
    }
    return changeProxies(store, args[1], [&](Json &proxies) {
        // Setting a server also switches the proxy on. For HTTP with host localhost and port 8080
        // this stores HTTPEnable 1, HTTPProxy localhost and HTTPPort 8080.
        proxies[kind + "Enable"] = 1;
        proxies[kind + "Proxy"] = args[2];
        proxies[kind + "Port"] = *port;
        if (authenticated) {
            // The password belongs in the keychain; the preferences keep only the user.
            proxies[kind + "ProxyAuthenticated"] = *authenticated ? 1 : 0;
            proxies[kind + "User"] = args[5];
        }
    });
}

// Changes only the Enable key, so the server and port survive switching off and on again.
ToolResult setProxyState(platform::NetworkConfigStore &store, const std::string &kind, const Arguments &args)
{
    if (args.size() != 3)
        return failure(kInvalidParameters);
    const auto state = parseState(args[2]);
    if (!state)
        return failure(kInvalidParameters);
    return changeProxies(store, args[1], [&](Json &proxies) { proxies[kind + "Enable"] = *state ? 1 : 0; });
}

// Replaces the whole list rather than adding to it.
ToolResult setBypassDomains(platform::NetworkConfigStore &store, const Arguments &args)
{
    if (args.size() < 3)
        return failure(kInvalidParameters);
    Json list = Json::array();
    // Empty clears the list only as the sole domain argument; next to others it is stored like any
    // domain.
    if (!(args.size() == 3 && args[2] == "Empty"))
        for (size_t i = 2; i < args.size(); ++i)
            list.push_back(args[i]);
    return changeProxies(store, args[1],
                         [&](Json &proxies) { proxies[platform::kSCPropNetProxiesExceptionsList] = list; });
}

ToolResult setServiceEnabled(platform::NetworkConfigStore &store, const Arguments &args)
{
    if (args.size() != 3)
        return failure(kInvalidParameters);
    const auto state = parseState(args[2]);
    if (!state)
        return failure(kInvalidParameters);
    const bool found = store.updateIf([&](NetworkConfig &config) {
        auto *service = config.serviceNamed(args[1]);
        if (service)
            service->enabled = *state;
        // True also when the service already had that state, because the result means found, not
        // changed.
        return service != nullptr;
    });
    return found ? ToolResult{} : unrecognized(args[1]);
}

std::string usage()
{
    return "networksetup: the simulated Mac's networksetup knows -listallnetworkservices, "
           "-listnetworkserviceorder, -listallhardwareports, -get<kind> and -set<kind> <service> <host> <port>, "
           "-set<kind>state <service> on|off (kind: webproxy, securewebproxy, socksfirewallproxy, ftpproxy, "
           "streamingproxy, gopherproxy), -getproxybypassdomains, -setproxybypassdomains, "
           "-getnetworkserviceenabled, -setnetworkserviceenabled.\n";
}

} // namespace

// Without arguments the usage text is a success; after an unknown option it follows the message
// with status 1.
ToolResult runNetworksetup(platform::NetworkConfigStore &store, const Arguments &args)
{
    if (args.empty())
        return {0, usage(), {}};
    const std::string &option = args[0];
    try {
        if (option == "-listallnetworkservices")
            return listAllNetworkServices(store.read());
        if (option == "-listnetworkserviceorder")
            return listNetworkServiceOrder(store.read());
        if (option == "-listallhardwareports")
            return listAllHardwarePorts(store.read());
        if (option == "-getproxybypassdomains")
            return args.size() == 2 ? getBypassDomains(store.read(), args[1]) : failure(kInvalidParameters);
        if (option == "-setproxybypassdomains")
            return setBypassDomains(store, args);
        if (option == "-setnetworkserviceenabled")
            return setServiceEnabled(store, args);
        if (option == "-getnetworkserviceenabled") {
            if (args.size() != 2)
                return failure(kInvalidParameters);
            const auto config = store.read();
            const auto *service = config.serviceNamed(args[1]);
            if (!service)
                return unrecognized(args[1]);
            return {0, service->enabled ? "Enabled\n" : "Disabled\n", {}};
        }
        // Comparisons are on the full option, so -setwebproxystate cannot match -setwebproxy and
        // the order of the table does not matter.
        for (const auto &[name, kind] : kProxyKinds) {
            if (option == "-get" + name)
                return args.size() == 2 ? getProxy(store.read(), kind, args[1]) : failure(kInvalidParameters);
            if (option == "-set" + name)
                return setProxy(store, kind, args);
            if (option == "-set" + name + "state")
                return setProxyState(store, kind, args);
        }
    } catch (const platform::NetworkConfigError &error) {
        // Reached when reading or updating the store throws; unlike the argument errors, this
        // message goes to the error output.
        return {1, {}, std::string("networksetup: ") + error.what() + "\n"};
    }
    return {1, option + " is not a valid option.\n" + usage(), {}};
}

} // namespace vorn::macsim
