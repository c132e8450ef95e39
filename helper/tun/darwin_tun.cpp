#include "helper/tun/darwin_tun.h"

#include "helper/base/clock.h"
#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "helper/tun/tun_util.h"
#include "platform/net/interfaces.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <sstream>

namespace vorn::helper {
namespace {

const std::regex &darwinV4Line()
{
    static const std::regex pattern(R"(^\s*inet\s+(\S+)\s+-->\s+(\S+)\s+netmask\s+\S+)");
    return pattern;
}

const std::regex &darwinV6Line()
{
    static const std::regex pattern(R"(^\s*inet6\s+(\S+?)(?:%\S+)?\s+prefixlen\s+(\S+))");
    return pattern;
}

struct RegistrationState {
    std::mutex registeredMutex; // darwinSCRegisteredMu
    std::string registeredDev;  // darwinSCRegisteredDev
    RateLimiter configLog;      // darwinTunConfigLastLog
};

RegistrationState &state()
{
    static RegistrationState value;
    return value;
}

bool validAddress(const std::string &text, std::optional<net::Family> family = std::nullopt)
{
    const auto address = net::IpAddress::parse(text);
    return address && (!family || address->family == *family);
}

bool validPrefixLength(const std::string &text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoi(text) <= 128;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items)
        text += (text.empty() ? "" : " ") + item;
    return text;
}

// Runs /sbin/ifconfig; the error "<what>: %w (%s)" with the trimmed output.
MaybeError ifconfigStep(const char *what, const std::vector<std::string> &arguments)
{
    const auto run = runMacTool(kIfconfigPath, arguments);
    if (run.ok())
        return std::nullopt;
    return errorf("%s: %w (%s)", what, *run.error, trimSpace(run.output));
}

} // namespace

std::string darwinSCServiceName(const std::string &dev)
{
    return buildconfig::DarwinSCServicePrefix() + dev;
}

Result<darwinIfconfigTunnel> parseIfconfigTunnelOutput(const std::string &dev, const std::string &output)
{
    darwinIfconfigTunnel state;
    size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::smatch match;
        if (std::regex_search(line, match, darwinV6Line())) {
            const std::string address = match[1], length = match[2];
            if (validAddress(address, net::Family::V6) && validPrefixLength(length)) {
                state.v6.Addresses.push_back(address);
                state.v6.PrefixLengths.push_back(length);
                state.v6.DestAddresses.push_back(address.starts_with("fe80:") ? kLinkLocalDestination : "::");
                state.v6.Flags.push_back("0");
            }
        } else if (std::regex_search(line, match, darwinV4Line())) {
            const std::string address = match[1], peer = match[2];
            if (validAddress(address, net::Family::V4) && validAddress(peer, net::Family::V4)) {
                state.v4.Addresses.push_back(address);
                state.v4.DestAddresses.push_back(peer);
            }
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (state.v4.Addresses.empty())
        return errorf("ifconfig %s: no IPv4 address", dev);
    if (state.v6.Addresses.empty())
        return errorf("ifconfig %s: no IPv6 address", dev);
    return state;
}

Result<darwinIfconfigTunnel> darwinParseIfconfigTunnel(const std::string &dev)
{
    const auto run = runMacTool(kIfconfigPath, {dev});
    if (!run.ok())
        return errorf("ifconfig %s: %w (%s)", dev, *run.error, trimSpace(run.output));
    return parseIfconfigTunnelOutput(dev, run.output);
}

std::string darwinRegisterScript(const std::string &dev, const darwinIfconfigTunnel &tunnel)
{
    const std::string id = darwinSCServiceName(dev);
    std::ostringstream script;
    script << "d.init\n"
           << "d.add Addresses * " << joined(tunnel.v4.Addresses) << "\n"
           << "d.add DestAddresses * " << joined(tunnel.v4.DestAddresses) << "\n"
           << "d.add InterfaceName " << dev << "\n"
           << format("set State:/Network/Service/%s/IPv4", id) << "\n"
           << format("set Setup:/Network/Service/%s/IPv4", id) << "\n"
           << "d.init\n"
           << "d.add Addresses * " << joined(tunnel.v6.Addresses) << "\n"
           << "d.add DestAddresses * " << joined(tunnel.v6.DestAddresses) << "\n"
           << "d.add Flags * " << joined(tunnel.v6.Flags) << "\n"
           << "d.add InterfaceName " << dev << "\n"
           << "d.add PrefixLength * " << joined(tunnel.v6.PrefixLengths) << "\n"
           << format("set State:/Network/Service/%s/IPv6", id) << "\n"
           << format("set Setup:/Network/Service/%s/IPv6", id) << "\n"
           << "quit\n";
    return script.str();
}

std::string darwinUnregisterScript(const std::string &dev)
{
    const std::string id = darwinSCServiceName(dev);
    return format("remove State:/Network/Service/%s/IPv4\nremove Setup:/Network/Service/%s/IPv4\n"
                  "remove State:/Network/Service/%s/IPv6\nremove Setup:/Network/Service/%s/IPv6\nquit\n",
                  id, id, id, id);
}

MaybeError darwinRunSCUtil(const std::string &script)
{
    const auto run = runTool("scutil", {}, script);
    if (run.ok())
        return std::nullopt;
    const auto output = trimSpace(run.output);
    if (output.empty())
        return run.error;
    return errorf("%w (%s)", *run.error, output);
}

MaybeError darwinRegisterTunnelNetworkService(const std::string &dev)
{
    const auto tunnel = darwinParseIfconfigTunnel(dev);
    if (!tunnel)
        return tunnel.error();
    return darwinRunSCUtil(darwinRegisterScript(dev, *tunnel));
}

void darwinUnregisterTunnelNetworkService(const std::string &dev)
{
    if (dev.empty())
        return;
    darwinClearSCRegisteredDev(dev);
    if (const auto error = darwinRunSCUtil(darwinUnregisterScript(dev)))
        logf("[tun2socks] unregister darwin SC service %s: %v", darwinSCServiceName(dev), *error);
}

std::vector<std::string> darwinRegisteredDevicesInList(const std::string &output)
{
    // "  subKey [N] = State:/Network/Service/<prefix>utunN/IPv4"
    std::string prefix;
    for (char c : buildconfig::DarwinSCServicePrefix()) {
        if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos)
            prefix.push_back('\\');
        prefix.push_back(c);
    }
    const std::regex key("= (?:State|Setup):/Network/Service/" + prefix + "(utun[0-9]+)/IPv[46]\\s*$");
    std::vector<std::string> devices;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, key) && std::find(devices.begin(), devices.end(), match[1]) == devices.end())
            devices.push_back(match[1]);
    }
    return devices;
}

void darwinRemoveStaleRegistrations()
{
    const auto run = runTool("scutil", {}, std::string("list\nquit\n"));
    if (!run.ok())
        return;
    for (const auto &device : darwinRegisteredDevicesInList(run.output)) {
        if (net::interfaceByName(device))
            continue;
        logf("[tun2socks] removing the stale registration of %s", device);
        darwinUnregisterTunnelNetworkService(device);
    }
}

std::string darwinSCRegisteredDevice()
{
    std::lock_guard lock(state().registeredMutex);
    return state().registeredDev;
}

bool darwinSCAlreadyRegistered(const std::string &dev)
{
    std::lock_guard lock(state().registeredMutex);
    return !dev.empty() && state().registeredDev == dev;
}

void darwinMarkSCRegistered(const std::string &dev)
{
    std::lock_guard lock(state().registeredMutex);
    state().registeredDev = dev;
}

void darwinClearSCRegisteredDev(const std::string &dev)
{
    std::lock_guard lock(state().registeredMutex);
    if (state().registeredDev == dev)
        state().registeredDev.clear();
}

void resetDarwinTunState()
{
    {
        std::lock_guard lock(state().registeredMutex);
        state().registeredDev.clear();
    }
    state().configLog.reset();
}

bool darwinTunHasIPv4(const std::string &dev, const std::string &wanted)
{
    const auto interface = net::interfaceByName(dev);
    const auto address = net::IpAddress::parse(trimSpace(wanted));
    if (!interface || !address)
        return false;
    const auto unmapped = address->unmapped();
    if (!unmapped)
        return false;
    for (const auto &item : interface->addresses)
        if (item.address.family == net::Family::V4 && item.address == *unmapped)
            return true;
    return false;
}

bool darwinTunHasIPv6(const std::string &dev)
{
    const auto network = net::IpAddress::parse(trimSpace(tunIPv6()));
    if (!network || network->family != net::Family::V6)
        return false;
    const auto interface = net::interfaceByName(dev);
    if (!interface)
        return false;
    for (const auto &item : interface->addresses)
        if (item.address.family == net::Family::V6 && !item.address.isV4Mapped() &&
            net::inNetwork(item.address, *network, tunIPv6PrefixLength))
            return true;
    return false;
}

MaybeError darwinConfigureTUNAddresses(const std::string &dev)
{
    const auto interface = net::interfaceByName(dev);
    if (!interface)
        return errorf("lookup interface: %w", Error("route ip+net: no such network interface"));
    if (!interface->up())
        return errorf("interface %s is down", dev);
    if (auto error = ifconfigStep("ifconfig v4", {dev, tunIPv4(), tunVirtualDNS(), "up"}))
        return error;
    if (auto error = ifconfigStep("ifconfig mtu", {dev, "mtu", std::to_string(tunMTU)}))
        return error;
    const std::string ipv6 = tunIPv6();
    const auto first =
        runMacTool(kIfconfigPath, {dev, "inet6", ipv6 + "/" + std::to_string(tunIPv6PrefixLength), "up"});
    if (first.ok())
        return std::nullopt;
    const auto retry =
        runMacTool(kIfconfigPath, {dev, "inet6", ipv6, "prefixlen", std::to_string(tunIPv6PrefixLength)});
    if (retry.ok())
        return std::nullopt;
    return errorf("ifconfig v6: %w (%s); prefixlen retry: %v (%s)", *first.error, trimSpace(first.output), *retry.error,
                  trimSpace(retry.output));
}

MaybeError darwinEnsureTUNStack(const std::string &dev)
{
    if (!darwinTunHasIPv4(dev, tunIPv4()) || !darwinTunHasIPv6(dev))
        if (auto error = darwinConfigureTUNAddresses(dev))
            return error;
    if (!darwinSCAlreadyRegistered(dev)) {
        if (auto error = darwinRegisterTunnelNetworkService(dev))
            return error;
        darwinMarkSCRegistered(dev);
        logf("[tun2socks] darwin SC registered for %s", dev);
    }
    return std::nullopt;
}

void maybeConfigureDarwinTUN()
{
    const std::string dev = tunDeviceName();
    if (dev.empty())
        return;
    if (const auto error = darwinEnsureTUNStack(dev))
        if (state().configLog.allow(helperTimings().tunConfigLogEvery))
            logf("[tun2socks] configure darwin TUN %s: %v", dev, *error);
}

bool darwinResolverRequestsAAAA()
{
    const auto run = runTool("scutil", {"--dns"});
    return run.ok() && run.output.find("Request AAAA records") != std::string::npos;
}

} // namespace vorn::helper
