#include "app/vpn_tunnel.h"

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
    co_return running &&*running;
}

} // namespace vorn::app
