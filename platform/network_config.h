// The Mac's network configuration: hardware ports, network services with their
// interfaces and protocol settings, the service order and a generation counter.
// One JSON file at the Mac path of the system's network preferences holds it;
// every change happens under an exclusive flock on a lock file beside it and is
// written by atomic rename, so readers never see a half-written file and
// concurrent writers (one networksetup per service and line) lose nothing.
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::platform {

inline constexpr const char *kNetworkPreferencesPath = "/Library/Preferences/SystemConfiguration/preferences.plist";

// Interface types as the preferences name them.
inline constexpr const char *kSCNetworkInterfaceTypeEthernet = "Ethernet";
inline constexpr const char *kSCNetworkInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr const char *kSCNetworkInterfaceTypeBluetooth = "Bluetooth";
inline constexpr const char *kSCNetworkInterfaceTypePPP = "PPP";
inline constexpr const char *kSCNetworkInterfaceTypeBridge = "Bridge";
inline constexpr const char *kSCNetworkInterfaceTypeVPN = "VPN";

// Protocol types and the keys of the Proxies protocol.
inline constexpr const char *kSCNetworkProtocolTypeProxies = "Proxies";
inline constexpr const char *kSCNetworkProtocolTypeIPv4 = "IPv4";
inline constexpr const char *kSCPropNetProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char *kSCPropNetProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char *kSCPropNetProxiesHTTPPort = "HTTPPort";
inline constexpr const char *kSCPropNetProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr const char *kSCPropNetProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr const char *kSCPropNetProxiesHTTPSPort = "HTTPSPort";
inline constexpr const char *kSCPropNetProxiesSOCKSEnable = "SOCKSEnable";
inline constexpr const char *kSCPropNetProxiesSOCKSProxy = "SOCKSProxy";
inline constexpr const char *kSCPropNetProxiesSOCKSPort = "SOCKSPort";
inline constexpr const char *kSCPropNetProxiesExceptionsList = "ExceptionsList";

using Json = nlohmann::ordered_json;

struct HardwarePort {
    std::string name;    // "Wi-Fi"
    std::string device;  // "en0"
    std::string address; // "a8:60:b6:01:02:03"
};

struct NetworkInterface {
    std::string type;                        // kSCNetworkInterfaceType...
    std::optional<std::string> bsdName;      // "en0"; absent for some VPN and PPP interfaces
    std::optional<std::string> hardwarePort; // the port name networksetup shows
};

struct NetworkService {
    std::string id;                  // a UUID text, unique
    std::optional<std::string> name; // the user-visible name; a service may lack one
    bool enabled = true;
    std::optional<NetworkInterface> interface;
    Json protocols = Json::object(); // protocol type -> configuration dictionary
};

struct NetworkConfig {
    std::uint64_t generation = 0;
    std::vector<HardwarePort> hardwarePorts;
    std::vector<NetworkService> services;
    std::vector<std::string> serviceOrder; // service ids; unlisted services follow in storage order

    NetworkService *serviceNamed(std::string_view name);
    const NetworkService *serviceNamed(std::string_view name) const;
    NetworkService *serviceWithId(std::string_view id);
    const NetworkService *serviceWithId(std::string_view id) const;
    // The services in service order.
    std::vector<const NetworkService *> orderedServices() const;
};

Json toJson(const NetworkConfig &config);
// Throws NetworkConfigError when the document is not a network configuration.
NetworkConfig networkConfigFromJson(const Json &document);

class NetworkConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Holds the store's exclusive lock while alive.
class NetworkConfigLock {
public:
    // Waits for the lock, or with wait false fails at once when it is held.
    // Throws NetworkConfigError when the lock file cannot be opened or locked.
    NetworkConfigLock(const std::filesystem::path &lockFile, bool wait = true);

private:
    UniqueFd _fd; // closing the descriptor releases the lock
};

class NetworkConfigStore {
public:
    // The store at macPath(kNetworkPreferencesPath).
    NetworkConfigStore();
    explicit NetworkConfigStore(std::filesystem::path file);

    const std::filesystem::path &file() const { return _file; }
    std::filesystem::path lockFile() const;

    // The current configuration, read without the lock (writes are atomic).
    // Throws NetworkConfigError when the file is missing or not readable.
    NetworkConfig read() const;
    // Read-modify-write under the lock: the change runs on the current
    // configuration; the generation goes up by one and the result is written by
    // rename. An exception from the change writes nothing and passes on.
    NetworkConfig update(const std::function<void(NetworkConfig &)> &change);
    // As update, but the change answers whether to write: false leaves the file
    // (and the generation) as it was. Answers the change's answer.
    bool updateIf(const std::function<bool(NetworkConfig &)> &change);
    // Writes a whole configuration. The caller holds the lock (or is alone, as
    // when a root is laid out).
    void writeLocked(const NetworkConfig &config);

private:
    std::filesystem::path _file;
};

} // namespace vorn::platform
