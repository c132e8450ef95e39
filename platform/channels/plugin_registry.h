// The host's plug-in registry: each native plug-in registers through a registrar
// obtained under its own key, which gives it the messenger for its channels. The
// registry remembers the order of registration so that start-up can be checked.
#pragma once

#include "platform/channels/binary_messenger.h"

#include <memory>
#include <string>
#include <vector>

namespace vorn::platform {

class PluginRegistrar {
public:
    PluginRegistrar(std::string key, BinaryMessenger &messenger) : _key(std::move(key)), _messenger(&messenger) {}
    const std::string &key() const { return _key; }
    BinaryMessenger &messenger() const { return *_messenger; }

private:
    std::string _key;
    BinaryMessenger *_messenger;
};

class PluginRegistry {
public:
    explicit PluginRegistry(BinaryMessenger &messenger) : _messenger(&messenger) {}

    // The registrar of a plug-in; a key may be registered once (std::logic_error otherwise).
    PluginRegistrar &registrarForPlugin(const std::string &key);
    bool hasPlugin(const std::string &key) const;
    // The keys in the order their registrars were obtained.
    std::vector<std::string> registrationOrder() const;
    BinaryMessenger &messenger() const { return *_messenger; }

private:
    BinaryMessenger *_messenger;
    std::vector<std::unique_ptr<PluginRegistrar>> _registrars;
};

} // namespace vorn::platform
