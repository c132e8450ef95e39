// The supervisor's real dependencies: the marker files, the port's listener, the
// system proxy and its watcher, the physical network, the engine and the routes.
#include "helper/proxy/proxy_common.h"
#include "helper/routes/routes_clean.h"
#include "helper/routes/routes_link.h"
#include "helper/routes/routes_split_darwin.h"
#include "helper/supervisor/tun2socks.h"
#include "helper/supervisor/tun2socks_port_unix.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_platform_darwin.h"
#include "helper/tun/tun_util.h"

namespace vorn::helper {
namespace {

// Holds no data, so the loop's thread and the proxy runs can call it at the same time; whatever
// they share lives in the functions called. The helper:: prefix is needed where a method has its
// function's name: without it the call would find the method itself and recurse without end.
class RealSupervisorDeps : public SupervisorDeps {
public:
    // May kill a foreign listener and then sleep; the supervisor calls it before taking stateMu,
    // so that pause does not hold the lock.
    PortDecision lookAtPort() override { return helper::lookAtPort(); }

    bool systemProxyConfiguredCorrectly(int port) override { return helper::systemProxyConfiguredCorrectly(port); }
    bool systemProxyIsOurs(int port) override { return helper::systemProxyIsOurs(port); }
    MaybeError setProxy(int port) override { return helper::setProxy(port); }
    MaybeError clearProxy(int port) override { return helper::clearProxy(port); }
    void startSystemProxyWatcher(const StopSignalPtr &stop, ProxySupervision &supervision,
                                 ThreadGroup &threads) override
    {
        helper::startSystemProxyWatcher(stop, supervision, threads);
    }

    bool physicalNetworkAvailable() override { return helper::physicalNetworkAvailable(); }
    void cleanForeignDefaultRoutes() override { helper::cleanForeignDefaultRoutes(); }
    bool setupTUNEngine(int port, const StopSignalPtr &stop) override { return helper::setupTUNEngine(port, stop); }
    void teardownTUNEngine() override { helper::teardownTUNEngine(); }
    bool tunAcceptableReady() override { return helper::tunAcceptableReady(); }
    bool waitTunReady(std::chrono::milliseconds timeout, const StopSignalPtr &stop) override
    {
        return helper::waitTunReady(timeout, stop);
    }
    std::string tunDeviceName() override { return helper::tunDeviceName(); }
    MaybeError applySplitRoutes() override { return helper::applySplitRoutes(); }
    // A stop can call this while applySplitRoutes still runs in a tick, and that tick then calls
    // it again.
    void removeSplitRoutes() override { helper::removeSplitRoutes(); }
    void removeStaleRegistrations() override { darwinRemoveStaleRegistrations(); }
};

} // namespace

SupervisorDeps &realSupervisorDeps()
{
    // Built during the first call, before the supervisor that refers to it is complete, so at exit
    // it is destroyed after the supervisor, whose destructor still waits for threads using it.
    static RealSupervisorDeps deps;
    return deps;
}

} // namespace vorn::helper
