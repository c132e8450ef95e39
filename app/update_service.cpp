/*
 * Asks the service about the running version and turns its JSON reply into a result or an
 * exception. The core is started first if needed; then the reply passes three gates in order:
 * status and code, the availability flag, the download link. Other missing or mistyped fields read
 * as empty or false.
 */
#include "app/update_service.h"

#include "app/api_reply.h"
#include "app/core_request.h"
#include "app/l10n_ext.h"
#include "platform/bundle.h"

#include <QUrl>

namespace vorn::app {

namespace {

constexpr const char *kPlatform = "macos";

QString textOf(const Json &data, const char *key)
{
    if (!data.is_object())
        return {};
    const auto it = data.find(key);
    if (it == data.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// More lenient than the availability flag: true, 2, "1" and " TRUE " force the update, while 0,
// "yes" and null do not.
bool isForced(const Json &data)
{
    if (!data.is_object())
        return false;
    const auto it = data.find("force_update");
    if (it == data.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_number())
        return it->get<double>() != 0;
    if (it->is_string()) {
        const QString text = QString::fromStdString(it->get<std::string>()).trimmed().toLower();
        return text == QLatin1String("1") || text == QLatin1String("true");
    }
    return false;
}

} // namespace

QString UpdateService::appVersion()
{
    return QString::fromStdString(platform::Bundle::main().objectForInfoDictionaryKey(platform::Bundle::kShortVersion));
}

QString UpdateService::encodeUriComponent(const QString &text)
{
    // toPercentEncoding keeps - . _ and ~ by itself; the list adds the rest. A plus sign is
    // escaped, as a query may read it as a space: 1.2+3 becomes 1.2%2B3.
    return QString::fromLatin1(QUrl::toPercentEncoding(text, QByteArrayLiteral("!~*'()")));
}

QString UpdateService::versionPath(const QString &version)
{
    return QStringLiteral("/v1/app/version?platform=") + QLatin1String(kPlatform) + QStringLiteral("&version=") +
           encodeUriComponent(version);
}

QCoro::Task<UpdateCheckResult> UpdateService::checkForUpdates()
{
    if (!CoreRequest::isStarted())
        co_await CoreRequest::startup();
    const CoreRequestResponse response = co_await CoreRequest::request(versionPath(appVersion()));
    const auto body = api_reply::decodeResponseBody(response.body);
    const auto code = api_reply::readCode(body);
    // A missing code passes: status 200 fails only with a code other than 0, and status 500 fails
    // even with code 0.
    if (!api_reply::isHttpSuccess(response.statusCode) || (code && *code != 0)) {
        const auto message = body ? api_reply::nonBlankText(*body, "message") : std::nullopt;
        throw UpdateCheckException(message.value_or(appL10n().text(AppText::updateCheckFailed)));
    }
    Json data;
    if (body && body->is_object()) {
        const auto it = body->find("data");
        if (it != body->end() && it->is_object())
            data = *it;
    }
    UpdateCheckResult result;
    result.latestVersion = textOf(data, "latest_version");
    const auto available = data.is_object() ? data.find("update_available") : data.end();
    // Only a JSON true counts; 1 or "true" means no update.
    const bool isAvailable =
        data.is_object() && available != data.end() && available->is_boolean() && available->get<bool>();
    // Returns before the link is looked at, so a reply without an update needs none and still
    // gives latestVersion.
    if (!isAvailable)
        co_return result;
    const QString link = textOf(data, "download_url");
    if (link.isEmpty())
        throw UpdateCheckException(appL10n().text(AppText::updateDownloadUrlMissing));
    result.available = true;
    result.downloadUrl = link;
    result.force = isForced(data);
    co_return result;
}

} // namespace vorn::app
