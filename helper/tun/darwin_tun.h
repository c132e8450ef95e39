// The TUN device's addressing and its network-service registration: the device
// gets its IPv4 point-to-point address, its MTU and its IPv6 address through
// /sbin/ifconfig, and is published in the dynamic store (through scutil) as a
// network service of the helper, so that the system treats it as a working
// network. Also the address tests behind the engine's readiness, and whether
// the system resolver asks for AAAA records.
#pragma once

#include "helper/base/error.h"

#include <string>
#include <vector>

namespace vorn::helper {

// Parsed interface state from the ifconfig listing of the device.
struct darwinSCIPv4 {
    std::vector<std::string> Addresses;
    std::vector<std::string> DestAddresses;
};

struct darwinSCIPv6 {
    std::vector<std::string> Addresses;
    std::vector<std::string> DestAddresses;
    std::vector<std::string> Flags;
    std::vector<std::string> PrefixLengths;
};

struct darwinIfconfigTunnel {
    darwinSCIPv4 v4;
    darwinSCIPv6 v6;
};

inline constexpr const char *kLinkLocalDestination = "::ffff:ffff:ffff:ffff:0:0";

// The network-service identifier of a device: DarwinSCServicePrefix + device.
std::string darwinSCServiceName(const std::string &dev);

// Reads an ifconfig listing; only lines whose tokens are valid addresses (and a
// decimal prefix length) are taken. Errors as darwinParseIfconfigTunnel's.
Result<darwinIfconfigTunnel> parseIfconfigTunnelOutput(const std::string &dev, const std::string &output);
// Runs /sbin/ifconfig with the device and reads its listing.
Result<darwinIfconfigTunnel> darwinParseIfconfigTunnel(const std::string &dev);

// The scutil scripts that publish and remove a device's service.
std::string darwinRegisterScript(const std::string &dev, const darwinIfconfigTunnel &state);
std::string darwinUnregisterScript(const std::string &dev);

// Runs scutil with the script on standard input.
MaybeError darwinRunSCUtil(const std::string &script);

MaybeError darwinRegisterTunnelNetworkService(const std::string &dev);
// Forgets the device if it is the remembered one and removes its keys; failures
// are logged. An empty device name does nothing.
void darwinUnregisterTunnelNetworkService(const std::string &dev);

// The device last registered (empty when none).
// The devices named by keys of the helper's own naming in scutil's "list" output.
std::vector<std::string> darwinRegisteredDevicesInList(const std::string &output);
// Removes the keys of the helper's own naming whose device does not exist (left
// by a helper that ended without its clean-up); at the daemon's start.
void darwinRemoveStaleRegistrations();

std::string darwinSCRegisteredDevice();
bool darwinSCAlreadyRegistered(const std::string &dev);
void darwinMarkSCRegistered(const std::string &dev);
void darwinClearSCRegisteredDev(const std::string &dev);
// Forgets the registered device and the configuration log time (for tests).
void resetDarwinTunState();

// The device carries exactly that IPv4 address.
bool darwinTunHasIPv4(const std::string &dev, const std::string &wanted);
// The device carries an IPv6 address inside the session's IPv6 address /126.
bool darwinTunHasIPv6(const std::string &dev);

// The three ifconfig steps: IPv4 with its peer and up, the MTU, IPv6 (with a
// "prefixlen" retry). A device that is down gives "interface %s is down".
MaybeError darwinConfigureTUNAddresses(const std::string &dev);
// Configures the addresses when one is missing, and registers the device once.
MaybeError darwinEnsureTUNStack(const std::string &dev);
// darwinEnsureTUNStack on the engine's device; a failure is logged at most every 2 s.
void maybeConfigureDarwinTUN();

// `scutil --dns` succeeds and mentions "Request AAAA records".
bool darwinResolverRequestsAAAA();

} // namespace vorn::helper
