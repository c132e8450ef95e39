#include "helper/supervisor/tun2socks.h"

#include "helper/base/log.h"
#include "helper/base/ticker.h"
#include "helper/base/timings.h"
#include "helper/proxy/proxy_common.h"

#include <utility>

namespace vorn::helper {

SessionSupervisor::SessionSupervisor(SupervisorDeps &deps) : _deps(deps) {}

SessionSupervisor::~SessionSupervisor()
{
    StopSignalPtr stop;
    {
        std::lock_guard lock(monitorMu);
        stop = monitorStopCh;
    }
    if (stop)
        stop->close();
    _loopThreads.wait();
    _proxyRuns.wait();
}

void SessionSupervisor::StartTun2Socks()
{
    {
        std::lock_guard lock(monitorMu);
        if (monitorStopCh)
            return;
    }
    const auto first = _deps.lookAtPort();
    StopSignalPtr stop = makeStopSignal();
    StopSignalPtr done = makeStopSignal();
    {
        std::lock_guard lock(stateMu);
        setDecision(first);
        proxyActive = false;
    }
    {
        std::lock_guard lock(monitorMu);
        monitorStopCh = stop;
        monitorDoneCh = done;
    }
    _loopThreads.spawn([this, stop, done] { monitorSocks5Port(stop, done); });
}

void SessionSupervisor::monitorSocks5Port(StopSignalPtr stop, StopSignalPtr done)
{
    Ticker ticker(helperTimings().monitorTick);
    _deps.removeStaleRegistrations();
    // A proxy left pointing at the port by an earlier run is cleared while
    // proxyActive is false.
    startSystemProxyRun(false, false);
    _deps.startSystemProxyWatcher(stop, *this, _loopThreads);
    while (ticker.wait(*stop))
        tickOnce(stop);
    ticker.stop();
    done->close();
}

void SessionSupervisor::tickOnce(const StopSignalPtr &stop)
{
    // The one look of the tick: everything below goes by it.
    const auto look = _deps.lookAtPort();
    const bool tunWanted = look.productListens && look.tunMode;

    std::unique_lock lock(stateMu);
    setDecision(look);
    syncSystemProxy(look);
    if (tunWanted && engineActive && enginePort != look.port) {
        logf("[tun2socks] proxy port changed from %d to %d, restarting engine", enginePort, look.port);
        stopActiveTUNSession(lock);
        return;
    }
    if (tunWanted && _deps.physicalNetworkAvailable()) {
        if (!engineActive) {
            if (!_deps.setupTUNEngine(look.port, stop))
                return;
            engineActive = true;
            enginePort = look.port;
        }
        if (routesActive)
            return;
        if (_deps.tunAcceptableReady() || _deps.waitTunReady(helperTimings().tunReadyTimeout, stop)) {
            _deps.cleanForeignDefaultRoutes();
            lock.unlock();
            const auto error = _deps.applySplitRoutes();
            lock.lock();
            if (stop->closed()) {
                // The stop may have looked at the session while the routes went
                // in: take them away here and never mark them active.
                lock.unlock();
                _deps.removeSplitRoutes();
                return;
            }
            if (error) {
                logf("[tun2socks] apply split routes failed: %v", *error);
                return;
            }
            routesActive = true;
            return;
        }
        logf("[tun2socks] TUN %s lost readiness, restarting engine", _deps.tunDeviceName());
        _deps.teardownTUNEngine();
        engineActive = false;
        return;
    }
    if (tunWanted && !engineActive && !routesActive) {
        maybeLogPhysicalNetworkWait();
        return;
    }
    stopActiveTUNSession(lock);
}

void SessionSupervisor::maybeLogPhysicalNetworkWait()
{
    const auto now = std::chrono::steady_clock::now();
    if (physicalNetworkWarned && now - lastPhysicalNetworkWarn < helperTimings().physicalNetworkWaitLogEvery)
        return;
    physicalNetworkWarned = true;
    lastPhysicalNetworkWarn = now;
    logf("[tun2socks] physical network unavailable, deferring TUN startup");
}

void SessionSupervisor::stopActiveTUNSession(std::unique_lock<std::mutex> &lock)
{
    const bool routes = routesActive;
    lock.unlock();
    if (routes)
        _deps.removeSplitRoutes();
    lock.lock();
    routesActive = false;
    if (engineActive) {
        _deps.teardownTUNEngine();
        engineActive = false;
    }
    lock.unlock();
}

void SessionSupervisor::syncSystemProxy(const PortDecision &look)
{
    const bool wanted = look.proxyWanted();
    if (wanted && (!proxyActive || proxyPort != look.port)) {
        // Also set anew when the port changed.
        proxyActive = true;
        proxyPort = look.port;
        startSystemProxyRun(true, false);
    } else if (!wanted && proxyActive) {
        proxyActive = false;
        startSystemProxyRun(false, true);
    }
}

void SessionSupervisor::runSystemProxy(bool enable, bool clearKnownOurs)
{
    std::lock_guard lock(proxyMu);
    markSystemProxyApplying();
    // Runs before proxyMu is released: the hold starts when the run ends.
    struct EndRun {
        ~EndRun() { clearSystemProxyApplyingSoon(); }
    } endRun;

    // The state as the latest tick decided it; nothing here looks at the port again.
    const auto now = latestDecision();
    if (enable) {
        if (!proxyActive || !now.proxyWanted())
            return;
        if (_deps.systemProxyConfiguredCorrectly(now.port))
            return;
        if (auto error = _deps.setProxy(now.port))
            logf("[proxy] set proxy failed: %v", *error);
        return;
    }
    if (proxyActive)
        return;
    if (!clearKnownOurs && !_deps.systemProxyIsOurs(now.port))
        return;
    if (auto error = _deps.clearProxy(now.port))
        logf("[proxy] clear proxy failed: %v", *error);
}

void SessionSupervisor::startSystemProxyRun(bool enable, bool clearKnownOurs)
{
    _proxyRuns.spawn([this, enable, clearKnownOurs] { runSystemProxy(enable, clearKnownOurs); });
}

bool SessionSupervisor::proxyActiveUnderStateLock()
{
    std::lock_guard lock(stateMu);
    return proxyActive;
}

bool SessionSupervisor::proxyWanted()
{
    return latestDecision().proxyWanted();
}

void SessionSupervisor::setDecision(const PortDecision &look)
{
    std::lock_guard lock(decisionMu);
    decision = look;
}

PortDecision SessionSupervisor::latestDecision()
{
    std::lock_guard lock(decisionMu);
    return decision;
}

void SessionSupervisor::StopTun2Socks()
{
    StopSignalPtr stop;
    StopSignalPtr done;
    {
        // Not stateMu: a tick holds that through an engine start, which only
        // this signal ends early.
        std::lock_guard lock(monitorMu);
        stop = std::exchange(monitorStopCh, nullptr);
        done = std::exchange(monitorDoneCh, nullptr);
    }
    if (stop)
        stop->close();
    if (done)
        done->waitFor(helperTimings().monitorStopWait);
    {
        // Waits for a tick still running: with the stop closed it ends with
        // the tool run in progress, whose time-out or the stop's deadline ends it.
        std::lock_guard lock(stateMu);
        // Also when only the engine is marked: a tick that was applying the
        // routes when the stop came has not marked them yet.
        if (routesActive || engineActive)
            _deps.removeSplitRoutes();
        routesActive = false;
        if (engineActive) {
            _deps.teardownTUNEngine();
            engineActive = false;
        }
        proxyActive = false;
    }
    runSystemProxy(false, true);
    // The loop ends at its next look at the stop signal, the watcher at once;
    // then no more proxy runs are started.
    _loopThreads.wait();
    _proxyRuns.wait();
}

SessionSupervisor::State SessionSupervisor::state()
{
    std::lock_guard lock(stateMu);
    return {engineActive, routesActive, proxyActive, engineActive ? enginePort : 0, proxyActive ? proxyPort : 0};
}

void SessionSupervisor::waitForProxyRuns()
{
    _proxyRuns.wait();
}

SessionSupervisor &processSupervisor()
{
    static SessionSupervisor supervisor(realSupervisorDeps());
    return supervisor;
}

void StartTun2Socks()
{
    processSupervisor().StartTun2Socks();
}

void StopTun2Socks()
{
    processSupervisor().StopTun2Socks();
}

} // namespace vorn::helper
