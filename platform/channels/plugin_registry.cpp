/*
 * Gives each plug-in key one registrar on the shared messenger and refuses a second request for
 * the same key.
 */
#include "platform/channels/plugin_registry.h"

#include <stdexcept>

namespace vorn::platform {

PluginRegistrar &PluginRegistry::registrarForPlugin(const std::string &key)
{
    if (hasPlugin(key))
        throw std::logic_error("plug-in registered twice: " + key);
    // Each registrar lives in its own allocation, so references handed out earlier stay valid when
    // the vector grows.
    _registrars.push_back(std::make_unique<PluginRegistrar>(key, *_messenger));
    return *_registrars.back();
}

bool PluginRegistry::hasPlugin(const std::string &key) const
{
    for (const auto &registrar : _registrars) {
        if (registrar->key() == key)
            return true;
    }
    return false;
}

std::vector<std::string> PluginRegistry::registrationOrder() const
{
    std::vector<std::string> keys;
    for (const auto &registrar : _registrars)
        keys.push_back(registrar->key());
    return keys;
}

} // namespace vorn::platform
