// The host's core, system-proxy and VPN-tunnel channels registered as vornapp
// registers them, for tests that run the UI code against the real host side.
#pragma once

#include "macos/Runner/core_request_channel.h"
#include "macos/Runner/system_proxy_channel.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "tests/support/temp_dir.h"

namespace vorn::test {

// Loads the core from the built bundle and registers the three channels.
inline void registerHostChannels()
{
    platform::Bundle::setMainForTesting(bundleDir());
    host::CoreRequestChannel::registerWith(platform::hostMessenger());
    host::SystemProxyChannel::registerWith(platform::hostMessenger());
    host::VpnTunnelChannel::registerWith(platform::hostMessenger());
}

} // namespace vorn::test
