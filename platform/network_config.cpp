/*
 * Keeps the network configuration in a JSON file and converts it to and from NetworkConfig. A
 * change takes the lock, reads the file, lets the caller edit the copy, raises the generation and
 * replaces the file, all under that one lock, so writers cannot lose each other's changes. Reading
 * takes no lock. Failures to open, lock, parse or replace the file reach the caller as
 * NetworkConfigError.
 */
#include "platform/network_config.h"

#include "platform/atomic_file.h"

#include "platform/mac_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {
namespace {

constexpr const char *kKeyGeneration = "generation";
constexpr const char *kKeyHardwarePorts = "hardwarePorts";
constexpr const char *kKeyServices = "services";
constexpr const char *kKeyServiceOrder = "serviceOrder";

// The return type follows the container: a const one yields a const pointer, so both kinds of
// lookup share this loop. The first match wins, and the pointer holds only until the services
// vector is changed.
template <typename Services> auto findService(Services &services, auto predicate) -> decltype(&services.front())
{
    for (auto &service : services)
        if (predicate(service))
            return &service;
    return nullptr;
}

// Reads errno when it runs, so it belongs straight after the failed call.
std::string errnoText(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A missing key and a null give the same result, matching the nulls toJson writes. A value of
// another type throws a Json exception, which networkConfigFromJson translates.
std::optional<std::string> optionalString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

NetworkService *NetworkConfig::serviceNamed(std::string_view name)
{
    // A service without a name is never found, not even by an empty one.
    return findService(services, [&](const NetworkService &s) { return s.name && *s.name == name; });
}

const NetworkService *NetworkConfig::serviceNamed(std::string_view name) const
{
    return findService(services, [&](const NetworkService &s) { return s.name && *s.name == name; });
}

NetworkService *NetworkConfig::serviceWithId(std::string_view id)
{
    return findService(services, [&](const NetworkService &s) { return s.id == id; });
}

const NetworkService *NetworkConfig::serviceWithId(std::string_view id) const
{
    return findService(services, [&](const NetworkService &s) { return s.id == id; });
}

// Services in the listed order, then the unlisted ones as stored. With services A, B, C and the
// order B, X, B the result is B, A, C: the unknown X and the second B are skipped. The pointers
// lead into this configuration and must not outlive it.
std::vector<const NetworkService *> NetworkConfig::orderedServices() const
{
    std::vector<const NetworkService *> result;
    std::set<std::string> listed;
    for (const auto &id : serviceOrder) {
        // The lookup comes first, so an unknown id never enters the set.
        if (const auto *service = serviceWithId(id); service && listed.insert(id).second)
            result.push_back(service);
    }
    for (const auto &service : services)
        if (!listed.count(service.id))
            result.push_back(&service);
    return result;
}

Json toJson(const NetworkConfig &config)
{
    Json document = Json::object();
    document[kKeyGeneration] = config.generation;
    Json ports = Json::array();
    for (const auto &port : config.hardwarePorts)
        ports.push_back({{"name", port.name}, {"device", port.device}, {"address", port.address}});
    document[kKeyHardwarePorts] = std::move(ports);
    Json services = Json::array();
    for (const auto &service : config.services) {
        Json entry = Json::object();
        entry["id"] = service.id;
        // An absent name is written as null rather than left out, and reads back as absent.
        entry["name"] = service.name ? Json(*service.name) : Json(nullptr);
        entry["enabled"] = service.enabled;
        if (service.interface) {
            Json interface = Json::object();
            interface["type"] = service.interface->type;
            interface["bsdName"] = service.interface->bsdName ? Json(*service.interface->bsdName) : Json(nullptr);
            interface["hardwarePort"] =
                service.interface->hardwarePort ? Json(*service.interface->hardwarePort) : Json(nullptr);
            entry["interface"] = std::move(interface);
        } else {
            entry["interface"] = nullptr;
        }
        // Readers of the file thus find an object here, even when the service has no protocols
        // set.
        entry["protocols"] = service.protocols.is_object() ? service.protocols : Json::object();
        services.push_back(std::move(entry));
    }
    document[kKeyServices] = std::move(services);
    document[kKeyServiceOrder] = config.serviceOrder;
    return document;
}

// Builds the whole configuration or throws; a caller never gets half of one. Missing top-level
// keys give generation 0 and empty lists.
NetworkConfig networkConfigFromJson(const Json &document)
{
    try {
        if (!document.is_object())
            throw NetworkConfigError("the network configuration is not a JSON object");
        NetworkConfig config;
        config.generation = document.value(kKeyGeneration, std::uint64_t{0});
        // A port must have a name and a device, or at() throws; its address may be missing and is
        // then empty.
        for (const auto &port : document.value(kKeyHardwarePorts, Json::array()))
            config.hardwarePorts.push_back({port.at("name").get<std::string>(), port.at("device").get<std::string>(),
                                            port.value("address", std::string())});
        for (const auto &entry : document.value(kKeyServices, Json::array())) {
            NetworkService service;
            service.id = entry.at("id").get<std::string>();
            service.name = optionalString(entry, "name");
            // A service needs an id, but one that says nothing about being enabled counts as
            // enabled.
            service.enabled = entry.value("enabled", true);
            // Null, missing or of another type, the interface stays unset, which toJson writes as
            // null again.
            if (const auto it = entry.find("interface"); it != entry.end() && it->is_object()) {
                NetworkInterface interface;
                interface.type = it->value("type", std::string());
                interface.bsdName = optionalString(*it, "bsdName");
                interface.hardwarePort = optionalString(*it, "hardwarePort");
                service.interface = std::move(interface);
            }
            if (const auto it = entry.find("protocols"); it != entry.end() && it->is_object())
                service.protocols = *it;
            config.services.push_back(std::move(service));
        }
        config.serviceOrder = document.value(kKeyServiceOrder, std::vector<std::string>());
        return config;
    } catch (const Json::exception &error) {
        throw NetworkConfigError(std::string("malformed network configuration: ") + error.what());
    }
}

// The lock lasts as long as the open descriptor, so it ends with this object. Without wait, a lock
// held elsewhere makes the constructor throw at once.
NetworkConfigLock::NetworkConfigLock(const std::filesystem::path &lockFile, bool wait)
{
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock on.
    _fd.reset(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!_fd)
        throw NetworkConfigError(errnoText("cannot open " + lockFile.string()));
    int status;
    // A signal can interrupt the wait for the lock; that is no failure, so the call is repeated.
    do {
        status = ::flock(_fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        const std::string message = errnoText("cannot lock " + lockFile.string());
        throw NetworkConfigError(message);
    }
}

NetworkConfigStore::NetworkConfigStore() : _file(macPath(kNetworkPreferencesPath)) {}

NetworkConfigStore::NetworkConfigStore(std::filesystem::path file) : _file(std::move(file)) {}

// The lock needs a file of its own: each write replaces the configuration by a rename, and a lock
// on the old file would not stop a writer that opens the new one.
std::filesystem::path NetworkConfigStore::lockFile() const
{
    auto path = _file;
    path += ".lock";
    return path;
}

NetworkConfig NetworkConfigStore::read() const
{
    std::ifstream in(_file, std::ios::binary);
    if (!in)
        throw NetworkConfigError(errnoText("cannot read " + _file.string()));
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad text, an empty file included, gives a discarded value, which
    // is tested next.
    const Json document = Json::parse(text.str(), nullptr, false);
    if (document.is_discarded())
        throw NetworkConfigError(_file.string() + " is not valid JSON");
    return networkConfigFromJson(document);
}

// Returns the configuration as written, with its new generation. If the change throws, nothing is
// written and the lock is released. The change must not call update or updateIf for the same file:
// flock treats the second descriptor as another holder.
NetworkConfig NetworkConfigStore::update(const std::function<void(NetworkConfig &)> &change)
{
    NetworkConfigLock lock(lockFile());
    NetworkConfig config = read();
    change(config);
    config.generation += 1;
    writeLocked(config);
    return config;
}

bool NetworkConfigStore::updateIf(const std::function<bool(NetworkConfig &)> &change)
{
    NetworkConfigLock lock(lockFile());
    NetworkConfig config = read();
    // On false the edited copy is dropped, and the file and its generation stay as they were.
    if (!change(config))
        return false;
    config.generation += 1;
    writeLocked(config);
    return true;
}

// The caller must hold the lock from before its read until this returns, or another writer's
// change could be overwritten.
void NetworkConfigStore::writeLocked(const NetworkConfig &config)
{
    try {
        // The simulated Mac's state: the rename keeps readers whole, and a flush
        // per networksetup call made the system proxy seconds slow on a busy disk.
        replaceFileAtomically(_file, toJson(config).dump(2) + "\n", 0644, Flush::skip);
    } catch (const std::system_error &error) {
        throw NetworkConfigError(error.what());
    }
}

} // namespace vorn::platform
