#include "macos/Runner/vpn_tunnel_channel.h"

#include "macos/Runner/channel_registration.h"
#include "macos/Runner/helper_service_manager.h"
#include "macos/Runner/system_proxy_bridge.h"
#include "platform/debug_log.h"
#include "platform/dispatch/main_queue.h"

#include <mutex>

namespace vorn::host {
namespace {

constexpr const char *kInvalidArgumentsMessage = "connected、wintunEnabled、mode 不能为空";
constexpr const char *kTunModeUnavailableLine =
    "[HelperService] TUN mode cannot run here: the helper changes routes only in a network namespace of its own, "
    "not in this machine's; TUN mode runs under scripts/run --netns";

ChannelRegistration<VpnTunnelHandler> &registration()
{
    static ChannelRegistration<VpnTunnelHandler> registration;
    return registration;
}

} // namespace

VpnTunnelHandler::VpnTunnelHandler(VpnTunnelEnvironment environment)
    : _environment(std::move(environment)), queue(std::make_unique<platform::DispatchQueue>(kVpnTunnelQueueLabel))
{
    if (!_environment.ensureHelperService)
        _environment.ensureHelperService = ensureHelperServiceSync;
    if (!_environment.enableSystemProxy)
        _environment.enableSystemProxy = enableSystemProxy;
    if (!_environment.disableSystemProxy)
        _environment.disableSystemProxy = disableSystemProxy;
}

bool VpnTunnelHandler::ensureHelperServiceSync()
{
    // Installed or started here, the helper would fail at its first TUN session
    // and launchd would start it again and again: no prompt, no helper, and the
    // reason once in this program's output.
    if (!HelperServiceManager::tunModeCanRunHere()) {
        static std::once_flag told;
        std::call_once(told, [] { platform::debugLog(kTunModeUnavailableLine); });
        return false;
    }
    // A job that another program installed (its record names that program) is
    // installed anew, like a missing one: one approval makes a moved app work.
    // So is one whose markers folder is not this user's own (an older release's):
    // no marker of it would count.
    if (HelperServiceManager::jobFileExists() && HelperServiceManager::recordNamesThisApp() &&
        HelperServiceManager::markerFolderIsThisUsers()) {
        if (HelperServiceManager::isRunning())
            return true;
        return HelperServiceManager::runStartWithAdminPassword();
    }
    return HelperServiceManager::runInstallWithAdminPassword();
}

int32_t VpnTunnelHandler::resolvePort(const platform::EncodableValue &arguments)
{
    return arguments.portAt("port").value_or(defaultSocksPort);
}

void VpnTunnelHandler::handle(const platform::MethodCall &call, platform::MethodResult result)
{
    if (call.method == "ensureHelperService") {
        // Runs on the main queue to the end: the window waits while the prompt shows.
        auto ensure = _environment.ensureHelperService;
        platform::mainQueue().async([ensure, result] {
            bool ready = false;
            try {
                ready = ensure();
            } catch (const std::exception &error) {
                platform::debugLog(std::string("[VpnTunnel] ensureHelperService failed: ") + error.what());
            }
            result.success(ready);
        });
        return;
    }
    if (call.method == "updateState") {
        if (!call.argumentMap()) {
            result.error("invalid_arguments", std::string(kInvalidArgumentsMessage));
            return;
        }
        const bool connected = call.arguments.boolAt("connected").value_or(false);
        const int32_t port = resolvePort(call.arguments);
        platform::answerFromQueue(*queue, result, [this, connected, port] {
            try {
                if (connected)
                    _environment.enableSystemProxy(socksHost, port);
                else
                    _environment.disableSystemProxy();
            } catch (const std::exception &error) {
                return platform::MethodResponse::ofError(platform::PlatformError("update_failed", error.what()));
            }
            return platform::MethodResponse::ofValue();
        });
        return;
    }
    result.notImplemented();
}

void VpnTunnelHandler::drainQueue()
{
    queue->sync([] {});
}

void VpnTunnelChannel::registerWith(platform::BinaryMessenger &messenger)
{
    registration().registerWith(messenger, kVpnTunnelChannelName);
}

std::shared_ptr<VpnTunnelHandler> VpnTunnelChannel::handler()
{
    return registration().handler();
}

platform::MethodChannel *VpnTunnelChannel::channel()
{
    return registration().channel();
}

void VpnTunnelChannel::resetForTesting(std::shared_ptr<VpnTunnelHandler> replacement)
{
    if (const auto previous = registration().reset(std::move(replacement)))
        previous->drainQueue();
}

} // namespace vorn::host
