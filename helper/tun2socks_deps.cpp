// The supervisor's real dependencies: the marker files, the port's listener, the
// system proxy and its watcher, the physical network, the engine and the routes.
#include "helper/buildconfig/config.h"
#include "helper/proxy_common.h"
#include "helper/routes_clean.h"
#include "helper/routes_link.h"
#include "helper/routes_split_darwin.h"
#include "helper/tun2socks.h"
#include "helper/tun2socks_port_unix.h"
#include "helper/tun_platform_darwin.h"
#include "helper/tun_util.h"

namespace vorn::helper {
namespace {

// The listener that the ownership test of a tick found, for the foreign-listener
// step that follows it in the same thread: lsof scans every process, so a tick
// looks the port up once.
struct PortLookup {
    int port = 0;
    std::optional<PortListener> listener;
};
thread_local std::optional<PortLookup> tLastLookup;

class RealSupervisorDeps : public SupervisorDeps {
public:
    bool isTunMode() override { return buildconfig::IsTunMode(); }
    bool systemProxyDisabled() override { return buildconfig::SystemProxyDisabled(); }
    bool socks5PortOwnedByProduct() override
    {
        const int port = buildconfig::ListenPort();
        tLastLookup = PortLookup{port, portListener(port)};
        return listenerIsProduct(tLastLookup->listener);
    }
    void clearForeignSocks5Listeners() override
    {
        auto lookup = std::exchange(tLastLookup, std::nullopt);
        const int port = buildconfig::ListenPort();
        if (lookup && lookup->port == port)
            clearForeignSocks5Listener(std::move(lookup->listener), port);
        else
            helper::clearForeignSocks5Listeners();
    }

    bool systemProxyConfiguredCorrectly() override { return helper::systemProxyConfiguredCorrectly(); }
    bool systemProxyIsOurs() override { return helper::systemProxyIsOurs(); }
    MaybeError setProxy() override { return helper::setProxy(); }
    MaybeError clearProxy() override { return helper::clearProxy(); }
    void startSystemProxyWatcher(const StopSignalPtr &stop, ProxySupervision &supervision,
                                 ThreadGroup &threads) override
    {
        helper::startSystemProxyWatcher(stop, supervision, threads);
    }

    bool physicalNetworkAvailable() override { return helper::physicalNetworkAvailable(); }
    void cleanForeignDefaultRoutes() override { helper::cleanForeignDefaultRoutes(); }
    bool setupTUNEngine(const StopSignalPtr &stop) override { return helper::setupTUNEngine(stop); }
    void teardownTUNEngine() override { helper::teardownTUNEngine(); }
    bool tunAcceptableReady() override { return helper::tunAcceptableReady(); }
    bool waitTunReady(std::chrono::milliseconds timeout, const StopSignalPtr &stop) override
    {
        return helper::waitTunReady(timeout, stop);
    }
    std::string tunDeviceName() override { return helper::tunDeviceName(); }
    MaybeError applySplitRoutes() override { return helper::applySplitRoutes(); }
    void removeSplitRoutes() override { helper::removeSplitRoutes(); }
};

} // namespace

SupervisorDeps &realSupervisorDeps()
{
    static RealSupervisorDeps deps;
    return deps;
}

} // namespace vorn::helper
