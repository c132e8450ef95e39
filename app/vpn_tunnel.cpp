#include "app/vpn_tunnel.h"

#include "app/desktop_prefs.h"
#include "app/system_proxy.h"
#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"

namespace vorn::app {

QCoro::Task<bool> VpnTunnel::ensureHelperService()
{
    platform::EncodableValue answer;
    try {
        const platform::MethodChannel channel(kVpnTunnelChannel, platform::uiMessenger());
        answer = co_await channel.invokeMethodAsync("ensureHelperService");
    } catch (const platform::PlatformError &error) {
        platform::debugLog(std::string("[VpnTunnel] ensureHelperService failed: ") + error.what());
        co_return false;
    } catch (const platform::NotImplementedError &error) {
        // A host without the tunnel channel cannot run the helper either.
        platform::debugLog(std::string("[VpnTunnel] ensureHelperService failed: ") + error.what());
        co_return false;
    }
    const bool *running = answer.getIf<bool>();
    if (!running || !*running)
        co_return false;
    // An install or repair of the helper leaves the markers folder empty: the
    // markers are written again at once, so that the helper follows the
    // settings now and not from the next launch. Where nothing was installed
    // this writes what is there already.
    DesktopPrefs::syncAllMarkers(SystemProxy::port());
    co_return true;
}

} // namespace vorn::app
