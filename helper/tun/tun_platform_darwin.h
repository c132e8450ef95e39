// Starting and stopping the TUN engine for the session supervisor, and the
// readiness of its device: the engine runs in-process on "utun<N>", the helper
// gives the device its addresses and registration (darwin_tun.h) and waits for
// them. Everything here runs in the supervisor's thread with its state lock held.
//
// A stop signal, when given, is checked between attempts and while waiting, so
// that a stop during a start returns at once instead of after all attempts.
#pragma once

#include "helper/base/stop_signal.h"
#include "helper/engine/engine.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vorn::helper {

// What the helper needs of the engine; the real one drives one process-wide
// engine::Engine, tests install a fake.
class TunEngineDriver {
public:
    virtual ~TunEngineDriver() = default;
    // Starts on the configuration's device; the reason on failure.
    virtual std::optional<std::string> start(const engine::Config &config) = 0;
    // Stops a running engine (its device closes with it); nothing when none runs.
    virtual void stop() = 0;
};

class ScopedTunEngineDriver {
public:
    explicit ScopedTunEngineDriver(std::shared_ptr<TunEngineDriver> driver);
    ~ScopedTunEngineDriver();
    ScopedTunEngineDriver(const ScopedTunEngineDriver &) = delete;
    ScopedTunEngineDriver &operator=(const ScopedTunEngineDriver &) = delete;
};

// Up to 8 attempts, 500 ms apart, each on the next free utun device with freshly
// chosen addresses, relaying to the local proxy on proxyPort; true when an
// engine runs on a device that became ready. An engine that cannot be started
// at all ends the process (status 1).
bool setupTUNEngine(int proxyPort, const StopSignalPtr &stop = nullptr);

// Stops the engine, unregisters its device when it is the registered one, and
// logs "[tun2socks] TUN engine stopped".
void teardownTUNEngine();

// (IPv4 present, IPv6 present) on the engine's device, after one configuration
// pass when configure is set.
std::pair<bool, bool> tunAddressesReady(bool configure);
// The device carries the session's IPv4 address, tested without and then after
// one configuration pass.
bool tunAcceptableReady();
// Polls the device every 100 ms until both addresses are there (true) or the
// time is up: then true when the IPv4 address is there. False at once on stop.
bool waitTunReady(std::chrono::milliseconds timeout, const StopSignalPtr &stop = nullptr);
// Logs when the resolver does not ask for AAAA records.
void platformTunReadyNotice(const std::string &dev);

} // namespace vorn::helper
