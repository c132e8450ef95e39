// What the account service, the configuration and the routing rules need of the
// preferences store and the crash log, behind a narrow seam: the store is reached
// through one loader that answers nullptr when there is no store, and failures
// the services record go to one recorder.
#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vorn::app {

class ServicePreferences {
public:
    virtual ~ServicePreferences() = default;
    virtual std::optional<bool> getBool(const std::string &key) const = 0;
    virtual std::optional<std::string> getString(const std::string &key) const = 0;
    virtual void setBool(const std::string &key, bool value) = 0;
    virtual void setString(const std::string &key, const std::string &value) = 0;
    virtual bool remove(const std::string &key) = 0;
};

// The store, or nullptr when it is unavailable. Never fails.
QCoro::Task<std::shared_ptr<ServicePreferences>> loadServicePreferences();
using ServicePreferencesLoader = std::function<std::shared_ptr<ServicePreferences>()>;
// Replaces the loader; an empty one restores the default (no store). For tests.
void setServicePreferencesLoader(ServicePreferencesLoader loader);

// Records a failure under its source (secrets are redacted before anything is written).
void recordServiceError(const char *source, std::exception_ptr error);

// An in-memory store for tests.
class MemoryServicePreferences : public ServicePreferences {
public:
    using Value = std::variant<bool, std::string>;
    std::optional<bool> getBool(const std::string &key) const override;
    std::optional<std::string> getString(const std::string &key) const override;
    void setBool(const std::string &key, bool value) override { values[key] = value; }
    void setString(const std::string &key, const std::string &value) override { values[key] = value; }
    bool remove(const std::string &key) override { return values.erase(key) > 0; }

    std::map<std::string, Value> values;
};

} // namespace vorn::app
