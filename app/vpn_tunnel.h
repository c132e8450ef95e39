// The UI code's client of the host's tunnel channel ("vornapp/vpn_tunnel"):
// makes sure the privileged helper service is installed and running.
#pragma once

#include <QCoroTask>

namespace vorn::app {

inline constexpr const char *kVpnTunnelChannel = "vornapp/vpn_tunnel";

class VpnTunnel {
public:
    // True when the helper service runs; then every marker has just been
    // written again from the settings (DesktopPrefs::syncAllMarkers with the
    // port in use), as the helper's install leaves none. No time limit of its
    // own: the host may hold an administrator prompt open. A platform error or
    // a null answer is false (the error as the debug line "[VpnTunnel]
    // ensureHelperService failed: ..."); other failures pass on.
    static QCoro::Task<bool> ensureHelperService();
};

} // namespace vorn::app
