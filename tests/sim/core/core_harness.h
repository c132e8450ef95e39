// Test harness for the stand-in core: core.dylib loaded from the bundle with
// dlopen as the host loads it, a UDP echo server and small SOCKS5/HTTP
// clients (with the loopback page server). Shared by the core's tests and its
// benchmark.
#pragma once

#include "platform/core_api.h"
#include "platform/unique_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vorn::test {

// core.dylib with every export resolved. Calls pass copies of their arguments
// and hand each returned string back to FreeCString, as the host does.
class LoadedCore {
public:
    explicit LoadedCore(const std::filesystem::path &library);
    ~LoadedCore(); // the library stays loaded, as in the host

    void startup(const std::string &appDir, const std::string &deviceInfoBase64);
    std::string request(const std::string &method, const std::string &path, const std::optional<std::string> &body);
    std::string setAccessToken(const std::string &token);
    std::string getAppData();
    std::string forceGetAppData();
    std::string getCachedAppData();
    std::string connect(const std::string &tag, const std::string &mode, int32_t port);
    std::string setTagAndMode(const std::string &tag, const std::string &mode);
    std::string stop();
    std::string getState();
    std::string probeServerLatency(const std::string &tag);
    std::string setDirectDomains(const std::string &json);
    std::string setProxyDomains(const std::string &json);
    std::string setDirectIPs(const std::string &json);
    std::string setProxyIPs(const std::string &json);
    std::string setAllowLAN(bool allow);
    std::string onNetworkChange(const std::string &iface);

private:
    std::string take(char *text);
    void *_handle = nullptr;
    VornStartupFn _startup = nullptr;
    VornRequestFn _request = nullptr;
    VornSetAccessTokenFn _setAccessToken = nullptr;
    VornGetAppDataFn _getAppData = nullptr;
    VornForceGetAppDataFn _forceGetAppData = nullptr;
    VornGetCachedAppDataFn _getCachedAppData = nullptr;
    VornConnectFn _connect = nullptr;
    VornSetTagAndModeFn _setTagAndMode = nullptr;
    VornStopFn _stop = nullptr;
    VornGetStateFn _getState = nullptr;
    VornProbeServerLatencyFn _probe = nullptr;
    VornSetListFn _setDirectDomains = nullptr, _setProxyDomains = nullptr, _setDirectIPs = nullptr,
                  _setProxyIPs = nullptr;
    VornSetAllowLANFn _setAllowLAN = nullptr;
    VornOnNetworkChangeFn _onNetworkChange = nullptr;
    VornFreeCStringFn _free = nullptr;
};

std::filesystem::path bundledCorePath();
std::string base64(const std::string &text);

// Polls until the predicate holds or the limit passes.
bool waitFor(const std::function<bool()> &predicate, std::chrono::milliseconds limit = kStateDeadline);

// Echoes every UDP datagram back to its sender, on 127.0.0.1.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    uint16_t port() const { return _port; }

private:
    platform::UniqueFd _fd;
    uint16_t _port = 0;
    std::atomic<bool> _running{true};
    std::thread _thread;
};

struct FetchResult {
    bool ok = false; // the transfer completed
    long status = 0;
    std::string body;
    std::string error;
};

// One GET with libcurl; proxy "" for none; tunnel forces CONNECT through an HTTP proxy.
FetchResult fetch(const std::string &url, const std::string &proxy, bool tunnel = false);

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port);
bool portAcceptsConnections(uint16_t port);

// Opens a SOCKS5 CONNECT tunnel through 127.0.0.1:proxyPort; -1 on failure.
int socksConnect(uint16_t proxyPort, const std::string &host, uint16_t port);

// One datagram through a SOCKS5 UDP association of 127.0.0.1:proxyPort to
// host:port; answers the payload of the reply, or nothing within the limit.
std::optional<std::string> socksUdpRoundTrip(uint16_t proxyPort, const std::string &host, uint16_t port,
                                             const std::string &payload);

// True when the peer closed the socket (or reset it) within the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit);

} // namespace vorn::test
