/*
 * Each start attempt names a device, stores it with freshly chosen addresses in the session state,
 * starts the engine on it and polls until the addresses appear; a device that stays unready is
 * stopped before the next name is tried. That session state links the steps: waiting, readiness
 * tests and stopping read the device name from it, so it must be filled before the engine starts.
 * The engine is reached through a replaceable driver, looked up anew for each start and stop.
 */
#include "helper/tun/tun_platform_darwin.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_util.h"
#include "platform/replaceable.h"

#include <thread>

namespace vorn::helper {
namespace {

class EngineDriver final : public TunEngineDriver {
public:
    std::optional<std::string> start(const engine::Config &config) override { return _engine.start(config); }
    void stop() override { _engine.stop(); }

private:
    engine::Engine _engine;
};

// The one engine of the process, kept while a test's driver stands in.
std::shared_ptr<TunEngineDriver> realDriver()
{
    static std::shared_ptr<TunEngineDriver> driver = std::make_shared<EngineDriver>();
    return driver;
}

using DriverSeam = platform::Replaceable<TunEngineDriver, realDriver>;

std::shared_ptr<TunEngineDriver> driver()
{
    return DriverSeam::current();
}

// Waits the time out; true when the stop signal closed meanwhile.
bool pause(std::chrono::milliseconds time, const StopSignalPtr &stop)
{
    if (stop)
        return stop->waitFor(time);
    std::this_thread::sleep_for(time);
    return false;
}

bool stopped(const StopSignalPtr &stop)
{
    return stop && stop->closed();
}

// Stops the engine; a device registered for it is unregistered, so that a
// vanished device leaves no keys in the dynamic store.
void stopEngine()
{
    driver()->stop();
    // The session keeps the device name after the engine has stopped, so it can still be compared
    // with the registered one here.
    const std::string dev = tunDeviceName();
    if (!dev.empty() && darwinSCRegisteredDevice() == dev)
        darwinUnregisterTunnelNetworkService(dev);
}

} // namespace

ScopedTunEngineDriver::ScopedTunEngineDriver(std::shared_ptr<TunEngineDriver> replacement)
{
    DriverSeam::set(std::move(replacement));
}

ScopedTunEngineDriver::~ScopedTunEngineDriver()
{
    DriverSeam::reset();
}

bool setupTUNEngine(int proxyPort, const StopSignalPtr &stop)
{
    const auto &timings = helperTimings();
    for (int attempt = 0; attempt < tunCreateMaxAttempts; ++attempt) {
        if (attempt > 0 && pause(timings.tunCreateRetryDelay, stop))
            return false;
        if (stopped(stop))
            return false;
        const std::string dev = configureTUNDevice(attempt);
        const auto config = configureTUNEngineKey(dev, proxyPort);
        // A failed start is not retried: another attempt follows only when the engine runs but its
        // device does not become ready.
        if (const auto reason = driver()->start(config))
            fatal(*reason);
        if (waitTunReady(timings.tunReadyTimeout, stop)) {
            logf("[tun2socks] TUN engine started on %s (v4=%s v6=%s)", dev, tunIPv4(), tunIPv6());
            return true;
        }
        // The wait gives false for a stop as well as for a timeout, so the signal is asked again;
        // in both cases the engine just started has to be stopped.
        if (stopped(stop)) {
            stopEngine();
            return false;
        }
        logf("[tun2socks] TUN %s created but not ready, retrying with another device", dev);
        stopEngine();
    }
    logf("[tun2socks] failed to create TUN after %d attempts", tunCreateMaxAttempts);
    return false;
}

void teardownTUNEngine()
{
    stopEngine();
    logf("[tun2socks] TUN engine stopped");
}

std::pair<bool, bool> tunAddressesReady(bool configure)
{
    const std::string dev = tunDeviceName();
    if (dev.empty())
        return {false, false};
    // Configuration comes before the two tests, so that the returned pair already reflects what it
    // changed.
    if (configure)
        maybeConfigureDarwinTUN();
    return {darwinTunHasIPv4(dev, tunIPv4()), darwinTunHasIPv6(dev)};
}

bool tunAcceptableReady()
{
    // The second call, which may run the configuration tools, is reached only when the first finds
    // no IPv4 address; IPv6 plays no part in the result.
    return tunAddressesReady(false).first || tunAddressesReady(true).first;
}

bool waitTunReady(std::chrono::milliseconds timeout, const StopSignalPtr &stop)
{
    const std::string dev = tunDeviceName();
    if (dev.empty())
        return false;
    // The deadline is tested after a round of checks, so even a zero timeout gives one check and,
    // if needed, one configuration pass.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::pair<bool, bool> ready{false, false};
    for (;;) {
        ready = tunAddressesReady(false);
        if (!ready.first || !ready.second) {
            // A configuration pass runs tools: none is begun once the stop came.
            if (stopped(stop))
                return false;
            ready = tunAddressesReady(true);
        }
        if (ready.first && ready.second) {
            platformTunReadyNotice(dev);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (pause(helperTimings().tunReadyPoll, stop))
            return false;
    }
    // IPv4 alone is accepted only here, once the whole timeout has passed, so a host without IPv6
    // waits the full time on each start.
    if (ready.first) {
        logf("[tun2socks] TUN %s ready with v4=%s but v6=%s missing (host disabled v6?)", dev, tunIPv4(), tunIPv6());
        return true;
    }
    return false;
}

void platformTunReadyNotice(const std::string &dev)
{
    if (!darwinResolverRequestsAAAA())
        logf("[tun2socks] TUN %s ready but scutil --dns still missing Request AAAA records", dev);
}

} // namespace vorn::helper
