// vornapp-connect-markers: what the UI code writes to the markers folder at a
// connect in TUN mode, run as the desktop user in the namespace tests: the
// system-proxy client's start (the port from the settings), the tunnel
// channel's "ensureHelperService" through the host's own handler (its install
// or start step left to the test, which has run it: the answer is true), then
// the connect flow's port marker. Argument: the preferences file.
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "app/system_proxy.h"
#include "app/vpn_tunnel.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/channels/binary_messenger.h"
#include "tests/support/async_helpers.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: vornapp-connect-markers PREFERENCES\n";
        return 2;
    }
    QCoreApplication application(argc, argv);
    vorn::app::setSharedPreferencesPathForTesting(argv[1]);
    vorn::host::VpnTunnelEnvironment environment;
    environment.ensureHelperService = [] { return true; };
    vorn::host::VpnTunnelChannel::resetForTesting(std::make_shared<vorn::host::VpnTunnelHandler>(environment));
    vorn::host::VpnTunnelChannel::registerWith(vorn::platform::hostMessenger());

    vorn::app::SystemProxy::initialize();
    if (!vorn::test::runTask(vorn::app::VpnTunnel::ensureHelperService())) {
        std::cerr << "the helper is not ready\n";
        return 1;
    }
    vorn::app::DesktopPrefs::syncPortMarker(vorn::app::SystemProxy::port());
    vorn::host::VpnTunnelChannel::resetForTesting();
    return 0;
}
