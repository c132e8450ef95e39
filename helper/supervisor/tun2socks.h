// The session supervisor, the helper's main loop: every 500 ms it looks at who
// listens on the local proxy port and at the marker files, and makes the system
// proxy and the TUN session follow them:
//   - the system proxy is wanted while a process of the product listens and the
//     disabledSystemProxy marker is absent;
//   - the TUN session (engine, addresses, registration, split routes) runs while
//     the product listens, TUN mode is wanted and a physical network is up.
// It also frees the port of foreign listeners. Each tick takes one look at the
// markers and the port, and the decision taken from it (the port included) is
// what the proxy runs, their "ours" tests and the engine's start go by; when
// the decided port changes, the engine is restarted on the new port and the
// proxy is set anew.
//
// The loop is a ticker over tickOnce(), which tests call directly against fake
// dependencies. Lock discipline: stateMu is held from the proxy sync to the end
// of a tick, engine start-up included, and released only around applying and
// removing the split routes; the stop signal is closed without it, and ends an
// engine start early. Proxy runs are serialised by proxyMu and started in
// threads of their own, so nothing waits for proxyMu while holding stateMu.
#pragma once

#include "helper/base/error.h"
#include "helper/base/stop_signal.h"
#include "helper/base/thread_group.h"
#include "helper/proxy/proxy_watch.h"
#include "helper/supervisor/tun2socks_port_unix.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::helper {

// What the supervisor uses of the rest of the helper.
class SupervisorDeps {
public:
    virtual ~SupervisorDeps() = default;

    // One look at the markers and the port's listener, and the decision taken
    // from it; a foreign listener is ended as part of the look when allowed.
    virtual PortDecision lookAtPort() = 0;

    // System proxy and its watcher, for the decided port.
    virtual bool systemProxyConfiguredCorrectly(int port) = 0;
    virtual bool systemProxyIsOurs(int port) = 0;
    virtual MaybeError setProxy(int port) = 0;
    virtual MaybeError clearProxy(int port) = 0;
    virtual void startSystemProxyWatcher(const StopSignalPtr &stop, ProxySupervision &supervision,
                                         ThreadGroup &threads) = 0;

    // Physical network, engine and routes.
    virtual bool physicalNetworkAvailable() = 0;
    virtual void cleanForeignDefaultRoutes() = 0;
    // An engine that relays to the proxy on the port; stop, when closed, ends a
    // start or a wait early.
    virtual bool setupTUNEngine(int port, const StopSignalPtr &stop) = 0;
    virtual void teardownTUNEngine() = 0;
    virtual bool tunAcceptableReady() = 0;
    virtual bool waitTunReady(std::chrono::milliseconds timeout, const StopSignalPtr &stop) = 0;
    virtual std::string tunDeviceName() = 0;
    virtual MaybeError applySplitRoutes() = 0;
    virtual void removeSplitRoutes() = 0;
    // The network-service registrations left by an earlier run whose device is gone.
    virtual void removeStaleRegistrations() = 0;
};

// The real dependencies of the daemon.
SupervisorDeps &realSupervisorDeps();

class SessionSupervisor : public ProxySupervision {
public:
    explicit SessionSupervisor(SupervisorDeps &deps);
    ~SessionSupervisor() override;
    SessionSupervisor(const SessionSupervisor &) = delete;
    SessionSupervisor &operator=(const SessionSupervisor &) = delete;

    // Takes a first look at the port (which clears a foreign listener), resets
    // proxyActive and starts the loop in its own thread; returns at once. Does
    // nothing while a loop runs.
    void StartTun2Socks();
    // Stops the loop (waiting at most 2 s for it), removes the routes, stops the
    // engine, clears the proxy the helper set, and waits for the helper's
    // threads to end.
    void StopTun2Socks();

    // One tick of the loop. stop is the loop's stop signal: a stop that comes
    // while the split routes are being applied makes the tick take them away again.
    void tickOnce(const StopSignalPtr &stop);

    // Applies (enable) or clears the system proxy under proxyMu, after testing
    // the state afresh, for the port of the latest decision.
    void runSystemProxy(bool enable, bool clearKnownOurs);

    // ProxySupervision, for the watcher.
    bool proxyActiveUnderStateLock() override;
    bool proxyWanted() override;
    void startSystemProxyRun(bool enable, bool clearKnownOurs) override;

    // For tests: the session table, and waiting for the proxy runs started so far.
    struct State {
        bool engineActive = false;
        bool routesActive = false;
        bool proxyActive = false;
        int enginePort = 0; // the port the running engine relays to
        int proxyPort = 0;  // the port the proxy is wanted for
        bool operator==(const State &) const = default;
    };
    State state();
    void waitForProxyRuns();

private:
    void monitorSocks5Port(StopSignalPtr stop, StopSignalPtr done);
    void syncSystemProxy(const PortDecision &look);
    void setDecision(const PortDecision &look);
    PortDecision latestDecision();
    void stopActiveTUNSession(std::unique_lock<std::mutex> &lock);
    void maybeLogPhysicalNetworkWait();

    SupervisorDeps &_deps;

    std::mutex stateMu;
    bool engineActive = false;
    bool routesActive = false;
    std::atomic<bool> proxyActive{false};
    // The loop's signals have a lock of their own, held only to read or swap
    // them, so that a stop reaches a tick that holds stateMu.
    std::mutex monitorMu;
    // The latest decision: what the proxy runs and the watcher go by. Its own
    // lock, taken last, so that a proxy run never waits for a tick.
    std::mutex decisionMu;
    PortDecision decision;
    int enginePort = 0;
    int proxyPort = 0;
    StopSignalPtr monitorStopCh;
    StopSignalPtr monitorDoneCh;
    std::chrono::steady_clock::time_point lastPhysicalNetworkWarn;
    bool physicalNetworkWarned = false;

    std::mutex proxyMu;
    ThreadGroup _loopThreads; // the loop and the watcher
    ThreadGroup _proxyRuns;
};

// The daemon's supervisor over the real dependencies.
SessionSupervisor &processSupervisor();

// Starts the supervisor and returns at once.
void StartTun2Socks();
// Stops the supervisor and tears down what it set up.
void StopTun2Socks();

} // namespace vorn::helper
