// The public application configuration ("/v1/app/config"; today the
// customer-service link) and the one way the UI code opens an external link: in
// the user's default application, and only for http and https links.
#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

namespace vorn::app {

enum class ExternalLinkResult { opened, invalid, launchFailed };

// Hands the link to the platform's URL opener. A text that is not an absolute
// http or https link with a host is refused as invalid and never opened.
ExternalLinkResult openExternalLink(const QString &link);

struct AppPublicConfig {
    QString customerServiceUrl; // empty when not configured
};

class AppConfigStore {
public:
    static AppConfigStore &instance();

    const AppPublicConfig &config() const { return _config; }

    // Refreshes the configuration when the API answers successfully; never fails.
    QCoro::Task<> load();
    // Whether the customer-service page was opened; failures are reported
    // through the callback, one finished message each.
    bool openCustomerService(const std::function<void(const QString &)> &onMessage) const;

    // Back to the empty link. For tests.
    void resetForTesting() { _config = {}; }

private:
    AppConfigStore() = default;
    AppPublicConfig _config;
};

} // namespace vorn::app
