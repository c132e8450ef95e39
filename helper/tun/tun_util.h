// The TUN session's addresses, device name and engine configuration record,
// and the pure parts of starting an engine: the address candidates and their
// choice, the peer address, the next utun device name and the engine's log level.
//
// The session state is process-wide: written before every engine start (in the
// supervisor's thread) and read by the route, interface and registration code.
#pragma once

#include "helper/engine/engine.h"

#include <optional>
#include <string>
#include <vector>

namespace vorn::helper {

inline constexpr int tunCreateMaxAttempts = 8;
inline constexpr int tunMTU = 9000;
inline constexpr int tunIPv4CandidateCount = 64;
inline constexpr int tunIPv6PrefixLength = 126;
inline constexpr const char *kTunIPv6Base = "fdfe:dcba:9876::1";
inline constexpr const char *kTunSendBufferSize = "1m";
inline constexpr const char *kTunReceiveBufferSize = "2m";

// The session's TUN IPv4 and IPv6 addresses (empty before the first choice).
std::string tunIPv4();
std::string tunIPv6();
void setTunAddresses(const std::string &ipv4, const std::string &ipv6);

// The engine configuration record (`tun2socksKey`): refilled before every start.
engine::Config tunEngineConfig();
void setTunEngineConfig(const engine::Config &config);
// The engine's device name: the record's device (empty before the first start).
std::string tunDeviceName();

// Sets the session's device and addresses while alive, then restores the
// previous ones (for tests).
class ScopedTunSession {
public:
    ScopedTunSession(const std::string &device, const std::string &ipv4, const std::string &ipv6);
    ~ScopedTunSession();
    ScopedTunSession(const ScopedTunSession &) = delete;
    ScopedTunSession &operator=(const ScopedTunSession &) = delete;

private:
    engine::Config _config;
    std::string _ipv4;
    std::string _ipv6;
};

// "198.18.<i>.1" for i = 0..63 from TunIPv4Prefix.
std::vector<std::string> tunIPv4Candidates();
// "fdfe:dcba:<0x9876 + i>::1".
std::string tunIPv6ForCandidateIndex(int index);
// The address parses and equals (ignoring the prefix) an address of some
// interface; unparsable text or an unreadable interface list gives false.
bool isIPAssignedOnSystem(const std::string &address);
// Chooses the session's addresses: the first candidate whose two addresses are
// both free, else the base ones.
void pickTUNAddresses();

// The peer of an IPv4 address: the last octet plus one while it is below 254;
// an unparsable address gives the peer of DarwinTunIPv4, or its text unchanged.
std::string tunPeerAddress(const std::string &ipv4);
// The peer of the session's IPv4 address.
std::string tunVirtualDNS();

// The highest N of the interfaces named "utun<N>" (-1 when there is none);
// nothing when the interface list cannot be read.
std::optional<int> getLastUtunIndexForDarwin();
// "utun<N>" for an attempt: the highest N + 1 + attempt, or the attempt alone
// when the interface list cannot be read.
std::string configureTUNDevice(int attempt);

// TUN2SOCKS_LOG_LEVEL trimmed (unchanged), else HELPER_LOG_LEVEL normalized,
// else "silent".
std::string tun2socksLogLevel();

// Fills the configuration record for a device: chooses the addresses, takes the
// proxy URL of the local proxy on the port, the log level and the buffer options.
engine::Config configureTUNEngineKey(const std::string &device, int proxyPort);

} // namespace vorn::helper
