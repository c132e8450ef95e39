/*
 * Lets callers read and edit an in-memory copy of the network configuration and writes it back to
 * the store as a whole. A session and its service and protocol handles share one state; a handle
 * names its service by id and looks it up at each call, because taking the lock can replace the
 * copy. The usual order is lock, list the services, edit a protocol, commit, apply, unlock. A
 * generation number, compared while the store's lock is held, shows whether someone else has
 * written in between. Editing, locking, committing and applying leave a journal entry on success
 * and on failure.
 */
#include "platform/sc_preferences.h"

#include "platform/sim_control.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace vorn::platform {

// Owned jointly by the session and its handles. The name and store are set before the state is
// shared; the mutex guards the snapshot, lock and dirty flag.
struct SCPreferencesState {
    std::string name;
    NetworkConfigStore store;
    NetworkConfig snapshot;
    // Null while the session does not hold the store's lock.
    std::unique_ptr<NetworkConfigLock> lock;
    // Set by an edit and cleared only by a successful commit, so unlocking keeps uncommitted
    // edits.
    bool dirty = false;
    mutable std::mutex mutex;
};

namespace {

constexpr const char *kJournalTool = "SCPreferences";

// Applies an injected fault of the operation; true when it makes the call fail.
bool injectedFailure(const std::string &operation, const std::string &name)
{
    const auto fault = sim::takeFault(kJournalTool, {operation, name});
    if (!fault)
        return false;
    // The delay also applies to a fault that lets the call go on.
    if (fault->delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    // A fault with no status, or with status 0, only delays.
    return fault->status && *fault->status != 0;
}

// Hands ok back, so that a caller can record and return in one statement.
bool journaled(const std::string &operation, const std::string &name, std::int64_t start, bool ok)
{
    sim::appendJournal(
        {kJournalTool, {operation, name}, {}, static_cast<long>(::getpid()), start, sim::nowMicros(), ok ? 0 : 1});
    return ok;
}

} // namespace

std::optional<Json> SCNetworkProtocol::getConfiguration() const
{
    std::lock_guard guard(_state->mutex);
    const auto *service = _state->snapshot.serviceWithId(_serviceId);
    if (!service)
        return std::nullopt;
    const auto it = service->protocols.find(_type);
    if (it == service->protocols.end() || it->is_null())
        return std::nullopt;
    // The caller gets a copy, which stays valid after the mutex is released.
    return *it;
}

// Changes only the snapshot, and does not need the preferences lock. A value that is not an object
// is refused before a fault is looked for, so it does not use one up.
bool SCNetworkProtocol::setConfiguration(const Json &configuration)
{
    const auto start = sim::nowMicros();
    if (!configuration.is_object() || injectedFailure("setConfiguration", _state->name))
        return journaled("setConfiguration", _state->name, start, false);
    std::lock_guard guard(_state->mutex);
    auto *service = _state->snapshot.serviceWithId(_serviceId);
    if (!service)
        return journaled("setConfiguration", _state->name, start, false);
    // Adds the entry when the service has no protocol of this type yet.
    service->protocols[_type] = configuration;
    _state->dirty = true;
    return journaled("setConfiguration", _state->name, start, true);
}

// The caller must hold the state's mutex, which is not recursive, and must not use the pointer
// after releasing it: it points into the snapshot.
const NetworkService *SCNetworkService::find() const
{
    return _state->snapshot.serviceWithId(_serviceId);
}

// A service that is no longer in the snapshot counts as disabled.
bool SCNetworkService::getEnabled() const
{
    std::lock_guard guard(_state->mutex);
    const auto *service = find();
    return service && service->enabled;
}

std::optional<std::string> SCNetworkService::getName() const
{
    std::lock_guard guard(_state->mutex);
    const auto *service = find();
    return service ? service->name : std::nullopt;
}

// The result is a plain copy without a link to the session, so later changes do not show in it.
std::optional<SCNetworkInterface> SCNetworkService::getInterface() const
{
    std::lock_guard guard(_state->mutex);
    const auto *service = find();
    if (!service || !service->interface)
        return std::nullopt;
    SCNetworkInterface interface;
    interface._type = service->interface->type;
    interface._bsdName = service->interface->bsdName;
    return interface;
}

// A protocol present with a null configuration still gets a handle, whose getConfiguration then
// returns none.
std::optional<SCNetworkProtocol> SCNetworkService::copyProtocol(const std::string &type) const
{
    std::lock_guard guard(_state->mutex);
    const auto *service = find();
    if (!service || !service->protocols.contains(type))
        return std::nullopt;
    SCNetworkProtocol protocol;
    protocol._state = _state;
    protocol._serviceId = _serviceId;
    protocol._type = type;
    return protocol;
}

std::shared_ptr<SCPreferences> SCPreferences::create(const std::string &name)
{
    return create(name, NetworkConfigStore().file());
}

// An injected fault and an unreadable store both give null, so callers must check the result.
std::shared_ptr<SCPreferences> SCPreferences::create(const std::string &name, const std::filesystem::path &file)
{
    if (injectedFailure("create", name))
        return nullptr;
    auto state = std::make_shared<SCPreferencesState>();
    state->name = name;
    state->store = NetworkConfigStore(file);
    try {
        state->snapshot = state->store.read();
    } catch (const NetworkConfigError &) {
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<SCPreferences>(new SCPreferences(std::move(state)));
}

SCPreferences::SCPreferences(std::shared_ptr<SCPreferencesState> state) : _state(std::move(state)) {}

SCPreferences::~SCPreferences() = default;

const std::string &SCPreferences::name() const
{
    return _state->name;
}

// The store's lock is taken before the preferences are read, so the snapshot matches what the lock
// protects. Until the last step the lock belongs to a local variable, so a failure on the way
// gives it up again.
bool SCPreferences::lock(bool wait)
{
    const auto start = sim::nowMicros();
    if (injectedFailure("lock", _state->name))
        return journaled("lock", _state->name, start, false);
    std::unique_ptr<NetworkConfigLock> lock;
    try {
        lock = std::make_unique<NetworkConfigLock>(_state->store.lockFile(), wait);
        NetworkConfig current = _state->store.read();
        std::lock_guard guard(_state->mutex);
        if (_state->lock)
            return journaled("lock", _state->name, start, false); // already locked by this session
        // With edits based on generation 4 and a store now at 5, locking fails and the edits stay;
        // without edits the snapshot simply moves to 5.
        if (_state->dirty && current.generation != _state->snapshot.generation)
            return journaled("lock", _state->name, start, false); // stale changes
        if (!_state->dirty)
            _state->snapshot = std::move(current);
        _state->lock = std::move(lock);
    } catch (const NetworkConfigError &) {
        return journaled("lock", _state->name, start, false);
    }
    return journaled("lock", _state->name, start, true);
}

// Returns false when the session held no lock.
bool SCPreferences::unlock()
{
    std::lock_guard guard(_state->mutex);
    const bool held = _state->lock != nullptr;
    _state->lock.reset();
    return held;
}

std::optional<std::vector<SCNetworkService>> SCPreferences::copyAllServices()
{
    if (injectedFailure("copyAllServices", _state->name))
        return std::nullopt;
    std::lock_guard guard(_state->mutex);
    std::vector<SCNetworkService> services;
    // The pointers are used only under the mutex; the handles keep the ids.
    for (const auto *service : _state->snapshot.orderedServices()) {
        SCNetworkService handle;
        handle._state = _state;
        handle._serviceId = service->id;
        services.push_back(std::move(handle));
    }
    return services;
}

// Writes the whole snapshot, even when nothing was edited. On failure the snapshot and the dirty
// flag stay as they were.
bool SCPreferences::commitChanges()
{
    const auto start = sim::nowMicros();
    if (injectedFailure("commit", _state->name))
        return journaled("commit", _state->name, start, false);
    try {
        // Declared outside the inner block so that it lasts through the read, the comparison and
        // the write.
        std::unique_ptr<NetworkConfigLock> temporary;
        {
            std::lock_guard guard(_state->mutex);
            if (!_state->lock)
                temporary = std::make_unique<NetworkConfigLock>(_state->store.lockFile());
        }
        const NetworkConfig current = _state->store.read();
        std::lock_guard guard(_state->mutex);
        // A snapshot at generation 7 is written as 8 if the store is still at 7; if the store is
        // already at 8, nothing is written.
        if (current.generation != _state->snapshot.generation)
            return journaled("commit", _state->name, start, false); // someone else changed them meanwhile
        // The number is raised in a copy, so a write that throws leaves the snapshot at the
        // generation it was read at.
        NetworkConfig next = _state->snapshot;
        next.generation += 1;
        _state->store.writeLocked(next);
        _state->snapshot = std::move(next);
        _state->dirty = false;
    } catch (const NetworkConfigError &) {
        return journaled("commit", _state->name, start, false);
    }
    return journaled("commit", _state->name, start, true);
}

bool SCPreferences::applyChanges()
{
    const auto start = sim::nowMicros();
    return journaled("apply", _state->name, start, !injectedFailure("apply", _state->name));
}

// The generation of the session's snapshot, which may be behind the store's.
std::uint64_t SCPreferences::generation() const
{
    std::lock_guard guard(_state->mutex);
    return _state->snapshot.generation;
}

} // namespace vorn::platform
