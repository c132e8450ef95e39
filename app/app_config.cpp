/*
 * Fetches the public configuration through the core request layer into a process-wide store and
 * opens links through the platform. A load replaces the stored value as a whole, and only after
 * the reply passes both the HTTP test and the result-code test, so a failed refresh keeps the
 * previous link. Opening the customer-service page uses what is stored at that moment and does not
 * start a load.
 */
#include "app/app_config.h"

#include "app/api_reply.h"
#include "app/core_request.h"
#include "app/error_text.h"
#include "app/l10n_ext.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/url_opener.h"

#include <QUrl>

namespace vorn::app {

namespace {
constexpr const char *kConfigPath = "/v1/app/config";
} // namespace

ExternalLinkResult openExternalLink(const QString &link)
{
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Validity alone is not enough: a relative text such as "help/page" is a valid URL but has no
    // scheme or host, so it is refused here.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty())
        return ExternalLinkResult::invalid;
    return platform::urlOpener().openExternal(url) ? ExternalLinkResult::opened : ExternalLinkResult::launchFailed;
}

AppConfigStore &AppConfigStore::instance()
{
    static AppConfigStore store;
    return store;
}

QCoro::Task<> AppConfigStore::load()
{
    try {
        // The request needs a running core, so startup is awaited first when no one has started it
        // yet.
        if (!CoreRequest::isStarted())
            co_await CoreRequest::startup();
        const CoreRequestResponse response = co_await CoreRequest::request(QString::fromLatin1(kConfigPath));
        const auto body = api_reply::decodeResponseBody(response.body);
        const auto code = api_reply::readCode(body);
        // A reply without a readable code counts as successful when its status is 2xx; status 200
        // with code 1 is a failure.
        if (!api_reply::isHttpSuccess(response.statusCode) || (code && *code != 0)) {
            platform::debugLog("[AppConfig] load failed: status=" + std::to_string(response.statusCode));
            co_return;
        }
        // Starts from an empty value, so a successful reply without a link clears the one held
        // before.
        AppPublicConfig config;
        if (body && body->is_object()) {
            const auto data = body->find("data");
            if (data != body->end() && data->is_object()) {
                const auto link = data->find("customer_service_url");
                if (link != data->end() && link->is_string())
                    config.customerServiceUrl = QString::fromStdString(link->get<std::string>()).trimmed();
            }
        }
        _config = config;
    } catch (...) {
        platform::debugLog("[AppConfig] load failed: " + errorText(std::current_exception()));
    }
}

bool AppConfigStore::openCustomerService(const std::function<void(const QString &)> &onMessage) const
{
    const QString link = _config.customerServiceUrl.trimmed();
    if (link.isEmpty()) {
        onMessage(appL10n().text(AppText::customerServiceNotConfigured));
        return false;
    }
    switch (openExternalLink(link)) {
    case ExternalLinkResult::opened:
        return true;
    case ExternalLinkResult::invalid:
        onMessage(appL10n().text(AppText::customerServiceInvalid));
        return false;
    case ExternalLinkResult::launchFailed:
        break;
    }
    onMessage(appL10n().text(AppText::customerServiceLaunchFailed));
    return false;
}

} // namespace vorn::app
