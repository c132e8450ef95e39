// The system-proxy manager's road through the network preferences: the same
// networksetup command lines applied to the Proxies protocol of the physical
// services in one locked transaction, and the two readers. Every call opens its
// own preferences session and keeps nothing afterwards.
#include "macos/Runner/network_setup_proxy.h"
#include "macos/Runner/system_proxy_manager.h"
#include "platform/numbers.h"
#include "platform/sc_preferences.h"

#include <algorithm>
#include <map>

namespace vorn::host {
namespace {

using platform::Json;

// The keys of one proxy kind in the Proxies dictionary.
struct ProxyKeys {
    // Each entry names a key, not a value, so one reader or writer can serve the web, secure-web
    // and SOCKS kinds alike.
    const char *enable;
    const char *proxy;
    const char *port;
};

constexpr ProxyKeys kHttp{platform::kSCPropNetProxiesHTTPEnable, platform::kSCPropNetProxiesHTTPProxy,
                          platform::kSCPropNetProxiesHTTPPort};
constexpr ProxyKeys kHttps{platform::kSCPropNetProxiesHTTPSEnable, platform::kSCPropNetProxiesHTTPSProxy,
                           platform::kSCPropNetProxiesHTTPSPort};
constexpr ProxyKeys kSocks{platform::kSCPropNetProxiesSOCKSEnable, platform::kSCPropNetProxiesSOCKSProxy,
                           platform::kSCPropNetProxiesSOCKSPort};

// The options of the lines that set a proxy (with host and port) or a state.
const std::map<std::string, ProxyKeys, std::less<>> kSetProxyOptions = {
    {"-setwebproxy", kHttp},
    {"-setsecurewebproxy", kHttps},
};
// SOCKS appears here but not among the set options, so a line can switch it on or off but never
// give it a server or port.
const std::map<std::string, ProxyKeys, std::less<>> kSetStateOptions = {
    {"-setwebproxystate", kHttp},
    {"-setsecurewebproxystate", kHttps},
    {"-setsocksfirewallproxystate", kSocks},
};

// An enable or port value: a number's integer value, else 0.
int64_t integerValue(const Json &dictionary, const char *key)
{
    const auto it = dictionary.find(key);
    // A missing key reads as 0, so a kind without an enable entry counts as switched off.
    if (it == dictionary.end())
        return 0;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    if (it->is_number_float())
        return platform::doubleToInteger(it->get<double>()).value_or(0);
    return 0;
}

std::string textValue(const Json &dictionary, const char *key)
{
    const auto it = dictionary.find(key);
    return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool kindIsOurs(const Json &proxies, const ProxyKeys &keys, int64_t port)
{
    return integerValue(proxies, keys.enable) == 1 && integerValue(proxies, keys.port) == port &&
           NetworkSetupProxy::isLocalServer(textValue(proxies, keys.proxy));
}

// One matching kind is enough, and SOCKS counts too, although no line handled here sets a SOCKS
// server.
bool hasOurProxy(const Json &proxies, int64_t port)
{
    return kindIsOurs(proxies, kHttp, port) || kindIsOurs(proxies, kHttps, port) || kindIsOurs(proxies, kSocks, port);
}

// The Proxies dictionary of an enabled physical service, or nothing.
std::optional<Json> enabledPhysicalProxies(const platform::SCNetworkService &service)
{
    // Both readers skip disabled services through this test; runViaSCPreferences does not ask it,
    // so its lines also reach a disabled service that they name.
    if (!service.getEnabled())
        return std::nullopt;
    const auto interface = service.getInterface();
    if (!interface || !NetworkSetupProxy::isPhysicalPreferencesInterface(*interface))
        return std::nullopt;
    const auto protocol = service.copyProtocol(platform::kSCNetworkProtocolTypeProxies);
    if (!protocol)
        return std::nullopt;
    auto configuration = protocol->getConfiguration();
    if (!configuration || !configuration->is_object())
        return std::nullopt;
    return configuration;
}

void applyLine(Json &proxies, const std::vector<std::string> &arguments)
{
    if (arguments.empty())
        return;
    if (const auto set = kSetProxyOptions.find(arguments.front()); set != kSetProxyOptions.end()) {
        if (arguments.size() < 4)
            return;
        // A set line already enables its kind, even before the state line that may follow it.
        proxies[set->second.enable] = 1;
        proxies[set->second.proxy] = arguments[2];
        proxies[set->second.port] = platform::parseInteger(arguments[3]).value_or(0);
    } else if (const auto state = kSetStateOptions.find(arguments.front()); state != kSetStateOptions.end()) {
        // Only the enable key changes, so switching a kind off leaves its server and port in the
        // dictionary.
        proxies[state->second.enable] = arguments.back() == "on" ? 1 : 0;
    }
}

// Releases the preferences lock on every road out.
class PreferencesUnlocker {
public:
    // Construct it only once the lock is held. It keeps a reference, so the session must be
    // declared before it and outlive it.
    explicit PreferencesUnlocker(platform::SCPreferences &preferences) : _preferences(preferences) {}
    ~PreferencesUnlocker() { _preferences.unlock(); }
    PreferencesUnlocker(const PreferencesUnlocker &) = delete;
    PreferencesUnlocker &operator=(const PreferencesUnlocker &) = delete;

private:
    platform::SCPreferences &_preferences;
};

} // namespace

// Edits are collected service by service in the locked session and committed once at the end, so a
// failure halfway leaves the stored settings as they were.
std::optional<size_t> SystemProxyManager::runViaSCPreferences(const std::vector<std::string> &lines)
{
    const auto preferences = platform::SCPreferences::create(kNetworkPreferencesName);
    if (!preferences || !preferences->lock(true))
        return std::nullopt;
    PreferencesUnlocker unlocker(*preferences);
    const auto services = preferences->copyAllServices();
    if (!services)
        return std::nullopt;

    // The lines are split once up front because each service searches all of them; the pointers
    // gathered below stay valid since this list no longer changes.
    std::vector<std::vector<std::string>> split;
    split.reserve(lines.size());
    for (const auto &line : lines)
        split.push_back(splitNetworkSetupCommand(line));

    // Counts lines per matching service: four lines for "Wi-Fi" add 4. When no service matches,
    // the result is 0, which is still a success and not the empty answer.
    size_t applied = 0;
    for (const auto &service : *services) {
        const auto name = service.getName();
        const auto interface = service.getInterface();
        if (!name || !interface || !NetworkSetupProxy::isPhysicalPreferencesInterface(*interface))
            continue;
        auto protocol = service.copyProtocol(platform::kSCNetworkProtocolTypeProxies);
        if (!protocol)
            continue;
        // A line concerns the service when its service argument is the name
        // itself, so "Wi-Fi" never takes the lines of "Wi-Fi 2".
        std::vector<const std::vector<std::string> *> concerned;
        for (const auto &arguments : split)
            if (arguments.size() >= 2 && arguments[1] == *name)
                concerned.push_back(&arguments);
        if (concerned.empty())
            continue;
        // Starting from the present dictionary keeps entries the lines do not mention; a service
        // without one, or with something other than an object, starts empty.
        auto configuration = protocol->getConfiguration().value_or(Json::object());
        if (!configuration.is_object())
            configuration = Json::object();
        // The lines keep their given order and the later one wins: "-setwebproxy" followed by
        // "-setwebproxystate" with "off" ends with enable 0 and the new server kept.
        for (const auto *arguments : concerned)
            applyLine(configuration, *arguments);
        // Leaving here skips the commit, which also drops the edits made to earlier services, and
        // the unlocker still releases the lock.
        if (!protocol->setConfiguration(configuration))
            return std::nullopt;
        applied += concerned.size();
    }
    // The commit has to come first, because applying makes the system take up the stored
    // configuration.
    if (!preferences->commitChanges() || !preferences->applyChanges())
        return std::nullopt;
    return applied;
}

std::optional<bool> SystemProxyManager::isOurProxyActiveViaSCPreferences(int64_t port)
{
    const auto services = NetworkSetupProxy::copyPreferencesServices();
    // Unreadable preferences must not look like "no", since the empty answer is what sends the
    // caller to the tool.
    if (!services)
        return std::nullopt;
    for (const auto &service : *services) {
        const auto proxies = enabledPhysicalProxies(service);
        if (proxies && hasOurProxy(*proxies, port))
            return true;
    }
    return false;
}

std::optional<std::vector<std::string>>
SystemProxyManager::collectStaleLocalhostDisableCommandsViaSCPreferences(int64_t expectedPort)
{
    const auto services = NetworkSetupProxy::copyPreferencesServices();
    if (!services)
        return std::nullopt;
    std::vector<std::string> lines;
    for (const auto &service : *services) {
        const auto name = service.getName();
        // The disable lines address a service by its name, so one without a name cannot be served.
        if (!name || name->empty())
            continue;
        const auto proxies = enabledPhysicalProxies(service);
        if (!proxies || !hasOurProxy(*proxies, expectedPort))
            continue;
        // One matching kind brings in the disable lines of the whole service, not just those of
        // that kind.
        const auto commands = ProxyCommandBuilder::disableCommands(*name);
        lines.insert(lines.end(), commands.begin(), commands.end());
    }
    // An empty list means the scan worked and found nothing of ours, unlike the empty answer
    // above.
    return lines;
}

} // namespace vorn::host
