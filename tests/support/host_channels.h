// The host's core, system-proxy and VPN-tunnel channels registered as vornapp
// registers them, for tests that run the UI code against the real host side.
//
// A channel's handler lives as long as the process, and the core handler starts
// the core only once: a handler left over from an earlier test of the same
// process keeps that test's API address (its service has gone since) and its
// data folder. So every registration starts from new handlers.
#pragma once

#include "macos/Runner/core_request_channel.h"
#include "macos/Runner/system_proxy_channel.h"
#include "macos/Runner/system_proxy_manager.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/bundle.h"
#include "platform/channels/binary_messenger.h"
#include "tests/support/temp_dir.h"

namespace vorn::test {

// Drops the channels' handlers after draining their queues.
inline void resetHostChannels()
{
    host::CoreRequestChannel::resetForTesting();
    host::SystemProxyChannel::resetForTesting();
    host::SystemProxyManager::resetForTesting();
    host::VpnTunnelChannel::resetForTesting();
}

// Loads the core from the built bundle and registers the core channel with a
// new handler: its startup reads this test's VORN_API_BASE and HOME.
inline void registerCoreChannel()
{
    host::CoreRequestChannel::resetForTesting();
    platform::Bundle::setMainForTesting(bundleDir());
    host::CoreRequestChannel::registerWith(platform::hostMessenger());
}

// The core channel as above, and the system-proxy and VPN-tunnel channels.
inline void registerHostChannels()
{
    resetHostChannels();
    registerCoreChannel();
    host::SystemProxyChannel::registerWith(platform::hostMessenger());
    host::VpnTunnelChannel::registerWith(platform::hostMessenger());
}

} // namespace vorn::test
