/*
 * Reads service names and proxy settings, selects the services on physical hardware, and builds
 * the command lines that switch their proxies. Tool output passes through one runner that decodes
 * it and checks the exit status, then through parsers that work on plain text and start no
 * process. Services can be found by two routes: joining the tool's service and hardware port
 * listings by name, or inspecting interface types in the network preferences. The command builders
 * only return text and change no setting themselves.
 */
#include "macos/Runner/network_setup_proxy.h"

#include "platform/mac_path.h"
#include "platform/network_config.h"
#include "platform/numbers.h"
#include "platform/process_runner.h"
#include "platform/sc_preferences.h"
#include "platform/text_forms.h"

#include <algorithm>
#include <array>

namespace vorn::host {
namespace {

constexpr std::string_view kHardwarePortPrefix = "Hardware Port:";
constexpr std::string_view kDevicePrefix = "Device:";
constexpr std::string_view kDisabledMark = "*";
constexpr std::string_view kListingHeader = "An asterisk";

// Device name prefixes and names that are never a physical network.
constexpr std::array<std::string_view, 5> kVirtualDevicePrefixes = {"lo", "utun", "bridge", "gif", "stf"};
constexpr std::array<std::string_view, 2> kVirtualDevices = {"awdl0", "llw0"};
constexpr std::array<std::string_view, 2> kPhysicalDevicePrefixes = {"en", "wlan"};
// Words in a service name that mark a virtual service, tested in this order.
constexpr std::array<std::string_view, 8> kVirtualServiceWords = {"thunderbolt bridge", "bridge",  "vpn",   "tunnel",
                                                                  "loopback",           "virtual", "proxy", "pan"};

std::string lowered(std::string_view text)
{
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // above 127 can have as plain char.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Every occurrence of the word removed, as the tool's outputs are read.
std::string withoutEvery(std::string_view line, std::string_view word)
{
    std::string out;
    size_t at = 0;
    while (true) {
        const auto next = line.find(word, at);
        if (next == std::string_view::npos)
            break;
        out.append(line.substr(at, next - at));
        // Continuing behind the match guarantees progress, so the word must not be empty; an empty
        // one would match at the same place forever.
        at = next + word.size();
    }
    out.append(line.substr(at));
    return out;
}

// Lines split at line feeds, empty pieces dropped, each trimmed.
std::vector<std::string_view> trimmedLines(std::string_view output)
{
    std::vector<std::string_view> lines;
    size_t at = 0;
    // For "a\n\nb" the pieces start at 0, 2 and 3; the one at 2 is empty and dropped, and the last
    // ends at the text's size, which moves the position past it and ends the loop. A line of
    // blanks is not dropped but becomes an empty entry. The entries are views into the output,
    // which has to outlive them.
    while (at <= output.size()) {
        const auto end = std::min(output.find('\n', at), output.size());
        if (end > at)
            lines.push_back(platform::trimBlanks(output.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string> &arguments)
{
    std::string out;
    for (const auto &argument : arguments) {
        if (!out.empty())
            out += ' ';
        out += argument;
    }
    return out;
}

ProxyReading readProxy(const std::string &option, const std::string &service)
{
    // The service name is passed as one list element, so spaces in it need no quoting here, unlike
    // in the command builders.
    return NetworkSetupProxy::parseProxyOutput(NetworkSetupProxy::runNetworkSetup({option, service}));
}

} // namespace

namespace NetworkSetupProxy {

SystemProxyError proxyError(const std::string &message)
{
    return SystemProxyError(message);
}

std::string decodeOutput(std::string_view bytes)
{
    // Output that is not valid UTF-8 counts as empty text, so a parser finds no entries in it
    // instead of failing.
    if (!platform::isValidUtf8(bytes))
        return {};
    return std::string(platform::trimBlanks(bytes));
}

std::string runNetworkSetup(const std::vector<std::string> &arguments)
{
    const auto tool = platform::macPath(kNetworkSetupPath).string();
    const auto result = platform::runProcess(tool, arguments); // throws std::system_error when it cannot start
    // Decoded before the status check because the error message includes what the tool printed.
    auto output = decodeOutput(result.output);
    if (!result.succeeded())
        throw proxyError("networksetup " + joined(arguments) + " failed: " + output);
    return output;
}

std::vector<std::string> parseNetworkServiceListing(std::string_view output)
{
    std::vector<std::string> services;
    // The empty test is needed for lines made only of blanks, which trimmedLines passes on as
    // empty views.
    for (const auto line : trimmedLines(output))
        if (!line.empty() && !line.starts_with(kDisabledMark) && !line.starts_with(kListingHeader))
            services.emplace_back(line);
    return services;
}

HardwarePortMap parseHardwarePortListing(std::string_view output)
{
    HardwarePortMap ports;
    // Holds the port name until its device line arrives: "Hardware Port: Wi-Fi" followed by
    // "Device: en0" stores "en0" under "Wi-Fi". If a port name repeats, the later device replaces
    // the earlier one.
    std::string current;
    for (const auto line : trimmedLines(output)) {
        if (line.starts_with(kHardwarePortPrefix)) {
            current = platform::trimBlanks(withoutEvery(line, kHardwarePortPrefix));
        } else if (line.starts_with(kDevicePrefix)) {
            if (!current.empty())
                ports[current] = platform::trimBlanks(withoutEvery(line, kDevicePrefix));
            // Cleared so that a further device line without its own port line is ignored and
            // cannot overwrite the entry just stored.
            current.clear();
        }
    }
    return ports;
}

ProxyReading parseProxyOutput(std::string_view output)
{
    static constexpr std::string_view enabledPrefix = "Enabled:";
    static constexpr std::string_view serverPrefix = "Server:";
    static constexpr std::string_view portPrefix = "Port:";
    ProxyReading reading;
    for (const auto line : trimmedLines(output)) {
        // The prefix has to open the line, so "Authenticated Proxy Enabled: 0" does not touch the
        // flag. Case is ignored in the value: "Enabled: Yes" gives true, and anything other than
        // yes gives false. Fields whose line is missing keep their defaults.
        if (line.starts_with(enabledPrefix))
            reading.enabled = lowered(platform::trimBlanks(withoutEvery(line, enabledPrefix))) == "yes";
        else if (line.starts_with(serverPrefix))
            reading.server = platform::trimBlanks(withoutEvery(line, serverPrefix));
        else if (line.starts_with(portPrefix))
            reading.port = platform::parseInteger(withoutEvery(line, portPrefix), platform::Blanks::Trim).value_or(0);
    }
    return reading;
}

std::vector<std::string> listNetworkServices()
{
    return parseNetworkServiceListing(runNetworkSetup({"-listallnetworkservices"}));
}

HardwarePortMap parseHardwarePorts()
{
    return parseHardwarePortListing(runNetworkSetup({"-listallhardwareports"}));
}

// Exclusions are tested first, then a known physical prefix is required, so an unfamiliar name
// counts as not physical: "en0" passes, "bridge0" is excluded, and "ppp0" fails because it matches
// neither list.
bool isPhysicalBSDInterface(std::string_view device)
{
    const auto name = lowered(device);
    for (const auto prefix : kVirtualDevicePrefixes)
        if (name.starts_with(prefix))
            return false;
    if (std::find(kVirtualDevices.begin(), kVirtualDevices.end(), name) != kVirtualDevices.end())
        return false;
    return std::any_of(kPhysicalDevicePrefixes.begin(), kPhysicalDevicePrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool isPhysicalPreferencesInterface(const platform::SCNetworkInterface &interface)
{
    if (interface.type() != platform::kSCNetworkInterfaceTypeEthernet &&
        interface.type() != platform::kSCNetworkInterfaceTypeIEEE80211)
        return false;
    // An interface without a BSD name is accepted on its type alone; with a name, it has to pass
    // the device test as well.
    return !interface.bsdName() || isPhysicalBSDInterface(*interface.bsdName());
}

bool isLocalServer(std::string_view server)
{
    const auto name = lowered(server);
    return name == "127.0.0.1" || name == "localhost";
}

std::vector<std::string> physicalServices(const std::vector<std::string> &services, const HardwarePortMap &ports)
{
    std::vector<std::string> physical;
    for (const auto &service : services) {
        // Services and ports are joined by exact name, so a service named differently from its
        // hardware port finds no entry and is left out.
        const auto port = ports.find(service);
        if (port == ports.end() || !isPhysicalBSDInterface(port->second))
            continue;
        const auto name = lowered(service);
        // Catches virtual services that sit on a physical device: "Office VPN" on "en0" passes the
        // device test but contains "vpn" and is dropped. The words are lower case because they are
        // compared with the lowered name, and they match anywhere in it.
        const bool virtualName =
            std::any_of(kVirtualServiceWords.begin(), kVirtualServiceWords.end(),
                        [&](std::string_view word) { return name.find(word) != std::string::npos; });
        if (!virtualName)
            physical.push_back(service);
    }
    return physical;
}

std::vector<std::string> listPhysicalNetworkServicesViaNetworkSetup()
{
    // Two separate runs of the tool; if either fails, the exception reaches the caller and no
    // partial list is returned.
    const auto ports = parseHardwarePorts();
    return physicalServices(listNetworkServices(), ports);
}

std::optional<std::vector<platform::SCNetworkService>> copyPreferencesServices()
{
    const auto preferences = platform::SCPreferences::create(kNetworkPreferencesName);
    if (!preferences)
        return std::nullopt;
    return preferences->copyAllServices();
}

// Selects by interface type and device name and does not apply the service name words of the other
// route. An empty optional means either that the preferences gave no services or that none
// qualified, so a returned list has at least one name.
std::optional<std::vector<std::string>> listPhysicalNetworkServicesViaSCPreferences()
{
    const auto services = copyPreferencesServices();
    if (!services)
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto &service : *services) {
        if (!service.getEnabled())
            continue;
        const auto name = service.getName();
        const auto interface = service.getInterface();
        // Name and interface can each be absent, so both are checked before they are used.
        if (name && !name->empty() && interface && isPhysicalPreferencesInterface(*interface))
            names.push_back(*name);
    }
    if (names.empty())
        return std::nullopt;
    // Sorted so that the result does not depend on the stored order; physicalServices instead
    // keeps the order of its input.
    std::sort(names.begin(), names.end());
    return names;
}

ServiceProxySettings readProxySettings(const std::string &service)
{
    const auto web = readProxy("-getwebproxy", service);
    const auto secure = readProxy("-getsecurewebproxy", service);
    // The order of the values has to match the struct's fields: the web proxy first, then the
    // secure one. They come from two runs of the tool, so a change made between them can show in
    // only one half.
    return {web.enabled, web.server, web.port, secure.enabled, secure.server, secure.port};
}

} // namespace NetworkSetupProxy

namespace ProxyCommandBuilder {

// Service and host are quoted because the result is shell text, where a name with a space would
// otherwise split into two arguments. The endpoint commands come before the state commands, so
// that, run in order, the proxies are switched on with the new host and port.
std::vector<std::string> enableCommands(const std::string &service, const std::string &host, int64_t port)
{
    // The option names are appended directly, so the prefix has to end with its own separating
    // space.
    const std::string tool = kNetworkSetupCommandPrefix;
    const auto name = platform::shellQuote(service);
    const auto endpoint = platform::shellQuote(host) + " " + std::to_string(port);
    return {
        tool + "-setwebproxy " + name + " " + endpoint,
        tool + "-setsecurewebproxy " + name + " " + endpoint,
        tool + "-setwebproxystate " + name + " on",
        tool + "-setsecurewebproxystate " + name + " on",
    };
}

// Also switches off the SOCKS proxy, which enableCommands does not set. Only the states change;
// the stored hosts and ports are left in place.
std::vector<std::string> disableCommands(const std::string &service)
{
    const std::string tool = kNetworkSetupCommandPrefix;
    const auto name = platform::shellQuote(service);
    return {
        tool + "-setwebproxystate " + name + " off",
        tool + "-setsecurewebproxystate " + name + " off",
        tool + "-setsocksfirewallproxystate " + name + " off",
    };
}

} // namespace ProxyCommandBuilder

} // namespace vorn::host
