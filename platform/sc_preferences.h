// The network preferences seen through a preferences session, the subset of the
// macOS SystemConfiguration calls that the host needs: open a session under a
// name, take and release the preferences lock, list the network services with
// their interfaces and protocols, change a protocol's configuration, commit and
// apply. It works on the same store (file and lock) as the stand-in
// networksetup, so each sees the other's changes.
//
// A session reads the preferences when it is opened and again when it takes
// the lock; its changes stay in the session until commit. A commit without the
// lock fails when someone else changed the preferences since the session read
// them, like a stale session on a Mac. Every handle keeps its session alive.
#pragma once

#include "platform/network_config.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

class SCPreferences;
struct SCPreferencesState;

class SCNetworkInterface {
public:
    const std::string &type() const { return _type; }
    const std::optional<std::string> &bsdName() const { return _bsdName; }

private:
    friend class SCNetworkService;
    std::string _type;
    std::optional<std::string> _bsdName;
};

class SCNetworkProtocol {
public:
    const std::string &type() const { return _type; }
    // The configuration dictionary; none when the protocol has none.
    std::optional<Json> getConfiguration() const;
    // Replaces the configuration in the session; false when it is not a
    // dictionary or the service has gone.
    bool setConfiguration(const Json &configuration);

private:
    friend class SCNetworkService;
    std::shared_ptr<SCPreferencesState> _state;
    std::string _serviceId;
    std::string _type;
};

class SCNetworkService {
public:
    const std::string &serviceID() const { return _serviceId; }
    bool getEnabled() const;
    std::optional<std::string> getName() const;
    std::optional<SCNetworkInterface> getInterface() const;
    // The protocol of that type, when the service has it.
    std::optional<SCNetworkProtocol> copyProtocol(const std::string &type) const;

private:
    friend class SCPreferences;
    const NetworkService *find() const;
    std::shared_ptr<SCPreferencesState> _state;
    std::string _serviceId;
};

class SCPreferences {
public:
    // Opens a session on the store at macPath(kNetworkPreferencesPath); none
    // when the preferences cannot be read.
    static std::shared_ptr<SCPreferences> create(const std::string &name);
    static std::shared_ptr<SCPreferences> create(const std::string &name, const std::filesystem::path &file);
    ~SCPreferences();

    const std::string &name() const;
    // Takes the preferences lock (waiting for it, or failing at once with wait
    // false) and reads the preferences again.
    bool lock(bool wait = true);
    bool unlock();
    // The services in service order; none when they cannot be read.
    std::optional<std::vector<SCNetworkService>> copyAllServices();
    // Writes the session's changes (and bumps the generation).
    bool commitChanges();
    // Tells the system to use the committed preferences; here only recorded.
    bool applyChanges();
    std::uint64_t generation() const;

private:
    explicit SCPreferences(std::shared_ptr<SCPreferencesState> state);
    std::shared_ptr<SCPreferencesState> _state;
};

} // namespace vorn::platform
