/*
 * Keeps one process-wide loader and asks it again at each load, so a replaced loader serves the
 * next call. Recorded failures are turned into text, redacted and only then passed to the debug
 * log. The two getters of the in-memory store share one typed lookup.
 */
#include "app/service_seams.h"

#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/redaction.h"

#include <stdexcept>

namespace vorn::app {

namespace {
ServicePreferencesLoader &loaderSlot()
{
    static ServicePreferencesLoader loader;
    return loader;
}

// An absent key is nullopt, but a value of the other type throws: after setBool("a", true),
// getString("a") is an error and not an empty answer.
template<typename T>
std::optional<T> typed(const std::map<std::string, MemoryServicePreferences::Value> &values, const std::string &key)
{
    const auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    if (const auto *value = std::get_if<T>(&it->second))
        return *value;
    throw std::runtime_error("TypeError: the value of " + key + " has another type");
}
} // namespace

QCoro::Task<std::shared_ptr<ServicePreferences>> loadServicePreferences()
{
    const auto &loader = loaderSlot();
    co_return loader ? loader() : nullptr;
}

void setServicePreferencesLoader(ServicePreferencesLoader loader)
{
    loaderSlot() = std::move(loader);
}

void recordServiceError(const char *source, std::exception_ptr error)
{
    platform::debugLog(std::string("[") + source + "] " +
                       platform::redactSecrets(platform::describeException(error)));
}

std::optional<bool> MemoryServicePreferences::getBool(const std::string &key) const
{
    return typed<bool>(values, key);
}

std::optional<std::string> MemoryServicePreferences::getString(const std::string &key) const
{
    return typed<std::string>(values, key);
}

} // namespace vorn::app
