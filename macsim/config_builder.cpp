/*
 * Assembles a network configuration step by step. The typed methods lead into service(), which
 * appends a service with DHCP and default proxies, and the modifiers reach the newest service
 * through last(). The public steps return the builder, so calls chain and their order matters: a
 * modifier has to follow the service it changes. Services and hardware ports live in separate
 * lists, tied together by the port's name.
 */
#include "macsim/config_builder.h"

#include <cstdio>
#include <stdexcept>

namespace vorn::macsim {
namespace {

using platform::Json;

// The index, counted from one, fills the last twelve hexadecimal digits: index 0 ends in
// 000000000001 and index 9 in 00000000000A. The same position gives the same identifier in every
// run.
std::string serviceId(size_t index)
{
    char text[40];
    std::snprintf(text, sizeof text, "5E1F0C2A-7B3D-4C8E-9A41-%012zX", index + 1);
    return text;
}

// The low sixteen bits of the index become the last two bytes: index 258 is 0x102 and ends in
// 01:02.
std::string portAddress(size_t index)
{
    char text[24];
    std::snprintf(text, sizeof text, "a8:60:b6:3c:%02zx:%02zx", (index >> 8) & 0xff, index & 0xff);
    return text;
}

Json defaultProxies()
{
    return Json{{platform::kSCPropNetProxiesExceptionsList, Json::array({"*.local", "169.254/16"})}, {"FTPPassive", 1}};
}

} // namespace

ConfigBuilder ConfigBuilder::defaultMac()
{
    ConfigBuilder builder;
    builder.wifi("Wi-Fi", "en0")
        .ethernet("USB 10/100/1000 LAN", "en5")
        .bluetooth("Bluetooth PAN", "en6")
        .bridge("Thunderbolt Bridge", "bridge0");
    return builder;
}

ConfigBuilder &ConfigBuilder::wifi(const std::string &name, const std::string &device)
{
    return service(name, platform::kSCNetworkInterfaceTypeIEEE80211, device);
}

ConfigBuilder &ConfigBuilder::ethernet(const std::string &name, const std::string &device)
{
    return service(name, platform::kSCNetworkInterfaceTypeEthernet, device);
}

ConfigBuilder &ConfigBuilder::bluetooth(const std::string &name, const std::string &device)
{
    return service(name, platform::kSCNetworkInterfaceTypeBluetooth, device);
}

ConfigBuilder &ConfigBuilder::bridge(const std::string &name, const std::string &device)
{
    return service(name, platform::kSCNetworkInterfaceTypeBridge, device);
}

// service() adds a port for the device and noHardwarePort() takes it away again, which leaves the
// interface with its device name alone.
ConfigBuilder &ConfigBuilder::ppp(const std::string &name, const std::string &device)
{
    return service(name, platform::kSCNetworkInterfaceTypePPP, device).noHardwarePort();
}

ConfigBuilder &ConfigBuilder::vpn(const std::string &name)
{
    return service(name, platform::kSCNetworkInterfaceTypeVPN, "");
}

ConfigBuilder &ConfigBuilder::service(const std::string &name, const std::string &type, const std::string &device)
{
    // Checked before anything is changed, so a refused duplicate leaves the configuration as it
    // was.
    if (_config.serviceNamed(name))
        throw std::invalid_argument("two services named " + name);
    platform::NetworkService service;
    // The builder adds services and does not remove them, so the count yields an identifier that
    // no earlier service has.
    service.id = serviceId(_config.services.size());
    service.name = name;
    platform::NetworkInterface interface;
    interface.type = type;
    // The port takes the service's name. Without a device the interface has neither a device name
    // nor a port.
    if (!device.empty()) {
        interface.bsdName = device;
        interface.hardwarePort = name;
        hardwarePort(name, device);
    }
    service.interface = interface;
    service.protocols = Json{{platform::kSCNetworkProtocolTypeIPv4, {{"ConfigMethod", "DHCP"}}},
                             {platform::kSCNetworkProtocolTypeProxies, defaultProxies()}};
    _config.serviceOrder.push_back(service.id);
    _config.services.push_back(std::move(service));
    return *this;
}

// The reference points into the list of services and holds until the next service is added.
platform::NetworkService &ConfigBuilder::last()
{
    if (_config.services.empty())
        throw std::logic_error("no service to change");
    return _config.services.back();
}

ConfigBuilder &ConfigBuilder::disabled()
{
    last().enabled = false;
    return *this;
}

ConfigBuilder &ConfigBuilder::unnamed()
{
    last().name.reset();
    return *this;
}

ConfigBuilder &ConfigBuilder::noInterface()
{
    // The port goes first, because its name is found through the interface that is reset next.
    noHardwarePort();
    last().interface.reset();
    return *this;
}

ConfigBuilder &ConfigBuilder::noHardwarePort()
{
    auto &service = last();
    if (service.interface && service.interface->hardwarePort) {
        const auto portName = *service.interface->hardwarePort;
        std::erase_if(_config.hardwarePorts, [&](const platform::HardwarePort &p) { return p.name == portName; });
        service.interface->hardwarePort.reset();
    }
    return *this;
}

ConfigBuilder &ConfigBuilder::onPort(const std::string &portName)
{
    // The service's own port is dropped before the search, so naming that port here ends in the
    // exception below, as does a service without an interface.
    noHardwarePort();
    auto &service = last();
    for (const auto &port : _config.hardwarePorts) {
        if (port.name == portName && service.interface) {
            service.interface->hardwarePort = port.name;
            service.interface->bsdName = port.device;
            return *this;
        }
    }
    throw std::invalid_argument("no hardware port named " + portName);
}

ConfigBuilder &ConfigBuilder::noProxies()
{
    last().protocols.erase(platform::kSCNetworkProtocolTypeProxies);
    return *this;
}

ConfigBuilder &ConfigBuilder::proxy(const std::string &key, const Json &value)
{
    // After noProxies() this brings the Proxies dictionary back, holding just the given key.
    last().protocols[platform::kSCNetworkProtocolTypeProxies][key] = value;
    return *this;
}

// The kind is the prefix of three keys: HTTP gives HTTPEnable, HTTPProxy and HTTPPort. A disabled
// proxy keeps its host and port and has 0 under the first key.
ConfigBuilder &ConfigBuilder::proxyKind(const std::string &kind, const std::string &host, int port, bool enabled)
{
    proxy(kind + "Enable", enabled ? 1 : 0);
    proxy(kind + "Proxy", host);
    return proxy(kind + "Port", port);
}

ConfigBuilder &ConfigBuilder::webProxy(const std::string &host, int port, bool enabled)
{
    return proxyKind("HTTP", host, port, enabled);
}

ConfigBuilder &ConfigBuilder::secureWebProxy(const std::string &host, int port, bool enabled)
{
    return proxyKind("HTTPS", host, port, enabled);
}

ConfigBuilder &ConfigBuilder::socksProxy(const std::string &host, int port, bool enabled)
{
    return proxyKind("SOCKS", host, port, enabled);
}

ConfigBuilder &ConfigBuilder::hardwarePort(const std::string &name, const std::string &device,
                                           const std::string &address)
{
    // A port of the same name is replaced, and the new one goes to the end of the list. The
    // removal comes first, so the default address is derived from the count without the old entry.
    std::erase_if(_config.hardwarePorts, [&](const platform::HardwarePort &p) { return p.name == name; });
    _config.hardwarePorts.push_back(
        {name, device, address.empty() ? portAddress(_config.hardwarePorts.size()) : address});
    return *this;
}

} // namespace vorn::macsim
