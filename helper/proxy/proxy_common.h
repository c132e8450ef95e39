// The system proxy as the helper sets it: the web, secure-web and SOCKS proxies
// of every physical network service pointed at the local endpoint with a fixed
// bypass list, and switched off again, all through networksetup run by name.
// Also the applying flag that tells the watcher which changes are the helper's
// own, and the shutdown handler installed with the first apply of the process.
//
// The parsers and tests of "whose proxy" are free functions; everything that
// runs networksetup is given the port the supervisor decided on.
#pragma once

#include "helper/base/error.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::helper {

inline constexpr const char *kNetworksetup = "networksetup";

// The fixed bypass list (21 entries).
inline constexpr const char *kProxyBypassList =
    "localhost 127.* 192.168.* 10.* 172.16.* 172.17.* 172.18.* 172.19.* 172.20.* 172.21.* 172.22.* 172.23.* "
    "172.24.* 172.25.* 172.26.* 172.27.* 172.28.* 172.29.* 172.30.* 172.31.* *.local";

// Proxy kinds in the order they are always listed: web, secure web, SOCKS.
inline constexpr const char *kProxyKinds[] = {"webproxy", "securewebproxy", "socksfirewallproxy"};

inline constexpr const char *kNoPhysicalServices = "no physical network services found";

// ---- Parsers and pure tests ----

// The enabled services of "-listallnetworkservices": the header line, blank
// lines and disabled ("*") services dropped, the rest trimmed.
std::vector<std::string> parseNetworkServiceList(std::string_view output);

// Service name -> device from "-listnetworkserviceorder", in order of appearance.
std::vector<std::pair<std::string, std::string>> parseDarwinNetworkServiceDevices(std::string_view output);
// The device of one "(Hardware Port: ..., Device: en0)" line; empty without "Device:".
std::string parseDarwinServiceOrderDevice(std::string_view line);
// Not empty and not a tunnel or dial-up device (utun, tap, ipsec, ppp).
bool darwinPhysicalNetworkDevice(std::string_view device);

// The services of the list whose device in the order is physical, in list order.
// Each dropped one is passed to onSkipped with its device (empty when missing).
std::vector<std::string>
physicalServices(const std::vector<std::string> &services,
                 const std::vector<std::pair<std::string, std::string>> &devices,
                 const std::function<void(const std::string &, const std::string &)> &onSkipped = {});

struct ProxyState {
    bool enabled = false;
    std::string host;
    std::string port;
};
// The "Enabled:", "Server:" and "Port:" lines of "-get<kind>".
ProxyState parseProxyState(std::string_view output);

// Whether host and port are the local endpoint ("127.0.0.1", "localhost" or
// "::1" in any letter case, and the port given).
bool proxyAddrMatchesOurs(std::string_view host, std::string_view port, std::string_view ourPort);

// The first enabled kind with a host decides: ours gives true, another gives
// false; an enabled kind with an empty host is passed over. A kind whose state
// is unknown (nothing) counts as not enabled.
bool proxyStatesAreOurs(const std::vector<std::optional<ProxyState>> &statesInKindOrder, std::string_view ourPort);

// The bypass list as networksetup arguments: ";" read as a blank, "<local>" as
// "*.local", split at white space.
std::vector<std::string> bypassDomainArguments(std::string_view list = kProxyBypassList);

// ---- networksetup ----

// All enabled services. Error: "failed to get network services: %v".
Result<std::vector<std::string>> listNetworkServices();
// Service -> device from the service order.
Result<std::vector<std::pair<std::string, std::string>>> darwinNetworkServiceDevices();
// The physical services; "no physical network services found" when none.
Result<std::vector<std::string>> getNetworkServices();

// One kind's state of one service; nothing when networksetup failed.
std::optional<ProxyState> networksetupProxyState(const std::string &kind, const std::string &service);
// The service's proxy is the helper's: the local endpoint on the port.
bool serviceHasOurProxy(const std::string &service, int port);
// The services with the helper's proxy (all tested at once), in completion order.
std::vector<std::string> servicesWithOurProxy(const std::vector<std::string> &services, int port);
// Some enabled service has the helper's proxy.
bool systemProxyIsOurs(int port);
// Physical services exist and every one has the helper's proxy.
bool systemProxyConfiguredCorrectly(int port);

// One service's apply: the three proxies, their states and the bypass list, in
// that order; failures are logged. Stops early once the process is shutting down.
void setProxyForService(const std::string &service, int port);
// One service's clear: the three states off at once; failures are logged.
void disableProxyStates(const std::string &service);

// Applies the proxy on the port to every physical service; an error only when
// they cannot be found. Installs the shutdown handler on the first call of the
// process. Once the process is shutting down it does nothing.
MaybeError setProxy(int port);
// Switches the proxy states off on the remembered services, or, with none
// remembered, on every enabled service whose proxy is the helper's on the port.
MaybeError clearProxy(int port);
MaybeError setProxyEnable(bool enable, int port);

// The services the last apply set (a copy).
std::vector<std::string> proxyTouchedServices();

// ---- The applying flag ----

// Set at the start of every proxy run; cleared by the hold timer once no run is
// in progress and 500 ms have passed since the last one ended.
void markSystemProxyApplying();
// Ends a run: restarts the hold timer.
void clearSystemProxyApplyingSoon();
bool systemProxyApplying();
// A hold timer is waiting to clear the flag (tests).
bool systemProxyApplyingHoldPending();

// ---- The shutdown handler ----

// Installs the handler once per process: on SIGINT, SIGTERM or SIGHUP it stops
// later applies, waits a bounded time for an apply in progress, switches off
// the proxy the helper set (or every one pointing at the port) and then calls
// the exit hook with the signal.
void setupGracefulShutdown();
bool gracefulShutdownInstalled();
// The process is shutting down: applies have become no-ops.
bool systemProxyShuttingDown();
// From now on applies are no-ops and one in progress stops after its current
// command (the daemon's stop).
void beginSystemProxyShutdown();
// What ends the daemon once the handler's clean-up is done (the runner's exit
// request); without one the handler only cleans up.
void setShutdownExitHook(std::function<void(int signalNumber)> hook);
// Waits until the handler's clean-up has finished, when a signal started it,
// and ends the handler; for the daemon's orderly end.
void finishGracefulShutdown();
// The clean-up itself (also what the handler runs on a signal).
void runShutdownCleanup(int signalNumber);

// Back to the state of a fresh process: no handler, no remembered services, no
// flags (tests).
void resetSystemProxyForTests();

} // namespace vorn::helper
