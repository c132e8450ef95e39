// The supervisor's real dependencies: the marker files, the port's listener, the
// system proxy and its watcher, the physical network, the engine and the routes.
#include "helper/buildconfig/config.h"
#include "helper/proxy_common.h"
#include "helper/routes_clean.h"
#include "helper/routes_link.h"
#include "helper/tun2socks.h"
#include "helper/tun2socks_port_unix.h"
#include "helper/tun_util.h"

namespace vorn::helper {
namespace {

class RealSupervisorDeps : public SupervisorDeps {
public:
    bool isTunMode() override { return buildconfig::IsTunMode(); }
    bool systemProxyDisabled() override { return buildconfig::SystemProxyDisabled(); }
    bool socks5PortOwnedByProduct() override { return helper::socks5PortOwnedByProduct(); }
    void clearForeignSocks5Listeners() override { helper::clearForeignSocks5Listeners(); }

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
    // Until the engine's start is in place, no engine starts: TUN mode waits.
    bool setupTUNEngine() override { return false; }
    void teardownTUNEngine() override {}
    bool tunAcceptableReady() override { return false; }
    bool waitTunReady(std::chrono::milliseconds) override { return false; }
    std::string tunDeviceName() override { return helper::tunDeviceName(); }
    MaybeError applySplitRoutes() override { return Error("empty TUN device"); }
    void removeSplitRoutes() override {}
};

} // namespace

SupervisorDeps &realSupervisorDeps()
{
    static RealSupervisorDeps deps;
    return deps;
}

} // namespace vorn::helper
