// Builds network configurations for the simulated Mac: the default Mac that
// `vorn-sim init` lays out, and the seeds of tests. Each service method adds a
// service (and, unless told otherwise, a hardware port of the same name); the
// modifiers after it change the service added last.
#pragma once

#include "platform/network_config.h"

#include <string>

namespace vorn::macsim {

class ConfigBuilder {
public:
    // Wi-Fi (en0), USB 10/100/1000 LAN (en5), Bluetooth PAN (en6) and
    // Thunderbolt Bridge (bridge0), all enabled, in that order.
    static ConfigBuilder defaultMac();

    ConfigBuilder &wifi(const std::string &name, const std::string &device);
    ConfigBuilder &ethernet(const std::string &name, const std::string &device);
    ConfigBuilder &bluetooth(const std::string &name, const std::string &device);
    ConfigBuilder &bridge(const std::string &name, const std::string &device);
    ConfigBuilder &ppp(const std::string &name, const std::string &device);
    ConfigBuilder &vpn(const std::string &name); // no device, no hardware port
    // A service of any interface type; an empty device means none.
    ConfigBuilder &service(const std::string &name, const std::string &type, const std::string &device);

    ConfigBuilder &disabled();
    ConfigBuilder &unnamed();        // the service has no name
    ConfigBuilder &noInterface();    // the service has no interface
    ConfigBuilder &noHardwarePort(); // drop the hardware port added with the service
    // The service sits on an existing hardware port (a second service on one port,
    // or a renamed service): no port is added and networksetup shows that port.
    ConfigBuilder &onPort(const std::string &portName);
    ConfigBuilder &noProxies(); // the service has no Proxies protocol
    ConfigBuilder &proxy(const std::string &key, const platform::Json &value);
    ConfigBuilder &webProxy(const std::string &host, int port, bool enabled = true);
    ConfigBuilder &secureWebProxy(const std::string &host, int port, bool enabled = true);
    ConfigBuilder &socksProxy(const std::string &host, int port, bool enabled = true);
    ConfigBuilder &hardwarePort(const std::string &name, const std::string &device, const std::string &address = {});

    platform::NetworkConfig build() const { return _config; }

private:
    platform::NetworkService &last();
    ConfigBuilder &proxyKind(const std::string &kind, const std::string &host, int port, bool enabled);
    platform::NetworkConfig _config;
};

} // namespace vorn::macsim
