// The layer under the system-proxy manager: runs /usr/sbin/networksetup (by its
// Mac path, without a shell, output and errors joined), finds the physical
// network services from the tool's listings and from the network preferences,
// reads one service's web and secure-web proxy settings, and builds the
// networksetup command lines that switch a service's proxies on or off.
//
// Command lines are the currency between the tool road and the preferences road
// of the manager: "/usr/sbin/networksetup " + option + arguments, every text
// argument single-quoted (an inner single quote written as '\''), ports in
// decimal, states as the bare words "on" and "off". The manager's splitter
// answers exactly the arguments the builder quoted.
//
// Everything here is stateless and may run on many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {
class SCNetworkInterface;
class SCNetworkService;
} // namespace vorn::platform

namespace vorn::host {

inline constexpr const char *kNetworkSetupPath = "/usr/sbin/networksetup";
inline constexpr const char *kNetworkSetupCommandPrefix = "/usr/sbin/networksetup ";
// The name under which the host opens the network preferences.
inline constexpr const char *kNetworkPreferencesName = "vornapp";

// A failure of the system-proxy code: domain "SystemProxy", code 1, the message
// as its description. The only other failure that leaves this code is the
// system's own std::system_error when networksetup cannot be started.
class SystemProxyError : public std::runtime_error {
public:
    static constexpr const char *kDomain = "SystemProxy";
    static constexpr int kCode = 1;

    explicit SystemProxyError(const std::string &message) : std::runtime_error(message) {}
    const char *domain() const { return kDomain; }
    int code() const { return kCode; }
};

struct ServiceProxySettings {
    bool webEnabled = false;
    std::string webServer;
    int64_t webPort = 0;
    bool secureEnabled = false;
    std::string secureServer;
    int64_t securePort = 0;

    friend bool operator==(const ServiceProxySettings &, const ServiceProxySettings &) = default;
};

// One proxy reading of the tool ("-getwebproxy" and its kind).
struct ProxyReading {
    bool enabled = false;
    std::string server;
    int64_t port = 0;

    friend bool operator==(const ProxyReading &, const ProxyReading &) = default;
};

// Hardware port name ("Wi-Fi") -> device name ("en0").
using HardwarePortMap = std::map<std::string, std::string, std::less<>>;

namespace NetworkSetupProxy {

// Runs the tool with the arguments (without its path) and answers its joined
// output, trimmed. Throws std::system_error when it cannot be started, and
// SystemProxyError("networksetup <arguments> failed: <output>") on a non-zero
// exit status.
std::string runNetworkSetup(const std::vector<std::string> &arguments);

// "-listallnetworkservices": the enabled services in the tool's order.
std::vector<std::string> listNetworkServices();
// "-listallhardwareports": the hardware-port map.
HardwarePortMap parseHardwarePorts();
// The physical services of the tool's listings (possibly none); throws as
// runNetworkSetup, never a partial list.
std::vector<std::string> listPhysicalNetworkServicesViaNetworkSetup();
// The physical services of the network preferences, sorted; nothing when they
// cannot be read or no service qualifies (callers then ask the tool).
std::optional<std::vector<std::string>> listPhysicalNetworkServicesViaSCPreferences();
// The web and secure-web settings of one service; throws as runNetworkSetup.
ServiceProxySettings readProxySettings(const std::string &service);

// The services of the network preferences, opened under kNetworkPreferencesName,
// in their order; nothing when they cannot be read.
std::optional<std::vector<platform::SCNetworkService>> copyPreferencesServices();

bool isPhysicalBSDInterface(std::string_view device);
// An interface that counts as physical in the network preferences: Ethernet or
// Wi-Fi, with a physical BSD name when it has one.
bool isPhysicalPreferencesInterface(const platform::SCNetworkInterface &interface);
// A proxy server on this machine: "127.0.0.1" or "localhost" in any case.
bool isLocalServer(std::string_view server);

// The parsers, apart from the runs (the tool's output as their input).
std::vector<std::string> parseNetworkServiceListing(std::string_view output);
HardwarePortMap parseHardwarePortListing(std::string_view output);
ProxyReading parseProxyOutput(std::string_view output);
// The services of a listing that sit on a hardware port of their own name with a
// physical device and carry no word of a virtual service in their name.
std::vector<std::string> physicalServices(const std::vector<std::string> &services, const HardwarePortMap &ports);
// The tool's raw output as the runs answer it: UTF-8 (anything else counts as
// empty), trimmed of white space and line breaks.
std::string decodeOutput(std::string_view bytes);

SystemProxyError proxyError(const std::string &message);

} // namespace NetworkSetupProxy

namespace ProxyCommandBuilder {

// Web and secure-web proxy at host:port, then both states on (SOCKS untouched).
std::vector<std::string> enableCommands(const std::string &service, const std::string &host, int64_t port);
// Web, secure-web and SOCKS states off; servers and ports stay.
std::vector<std::string> disableCommands(const std::string &service);

} // namespace ProxyCommandBuilder

} // namespace vorn::host
