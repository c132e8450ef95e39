/*
 * Keeps raw failure text away from the user unless it reads like a message written for users.
 * sanitize trims the text and asks isSafeUserFacingMessage, which rejects on a word pattern first
 * and then looks for a sign of user-facing wording; a rejected, blank or absent text gives way to
 * the caller's fallback. fallbackForMethod supplies such a fallback from the name of the core
 * method that failed. Messages are looked up through appL10n() at each call, and only the compiled
 * pattern is kept between calls.
 */
#include "app/core_error_sanitizer.h"

#include "app/core_request.h"
#include "app/l10n_ext.h"

#include <QRegularExpression>

namespace vorn::app {
namespace {

// ASCII word boundaries (no Unicode properties): "连接proxy失败" matches \bproxy\b,
// "socks5" does not match \bsocks\b.
const QRegularExpression &sensitivePattern()
{
    // Compiled once, on the first call. Entries without \b match inside longer words too, while
    // \beof\b leaves "geofence" alone. The "=" entries need the sign, so "password = x" matches
    // but the bare word "password" does not.
    static const QRegularExpression pattern(
        QStringLiteral(R"((sni\s*=|issuer\s*=|subject\s*=|generate_204|k728|xhttp|reality|\btls\b|certificate|)"
                       R"(mitm|peer not authenticated|https?://|all attempts failed|dial tcp|\beof\b|)"
                       R"(connection refused|i/o timeout|xudp|websocket|\bgrpc\b|\bproxy\b|\bsocks\b|)"
                       R"(private key|access[_-]?token|password\s*=|uuid\s*=))"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool containsIdeograph(const QString &text)
{
    // Walks UTF-16 units, so kana, full-width punctuation and ideographs stored as surrogate pairs
    // do not count.
    for (const QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

} // namespace

QString CoreErrorSanitizer::sanitize(const std::optional<QString> &raw, const QString &fallback)
{
    const QString text = raw ? raw->trimmed() : QString();
    if (!text.isEmpty() && isSafeUserFacingMessage(text))
        return text;
    return fallback;
}

bool CoreErrorSanitizer::isSafeUserFacingMessage(const QString &text)
{
    // Must come before the ideograph test: "连接失败: EOF" has ideographs, yet has to be rejected for
    // its technical word.
    if (sensitivePattern().match(text).hasMatch())
        return false;
    return containsIdeograph(text) || looksLikeStartupGuard(text);
}

bool CoreErrorSanitizer::looksLikeStartupGuard(const QString &text)
{
    // Needed for the English guard text, which has no ideograph and would otherwise be replaced by
    // the fallback.
    return text.startsWith(startupGuardPrefix());
}

QString CoreErrorSanitizer::startupGuardPrefix()
{
    return appL10n().text(AppText::coreStartupGuardPrefix);
}

QString CoreErrorSanitizer::fallbackForMethod(const QString &method)
{
    // Names are compared exactly, case included. A method without a branch here, such as "startup"
    // or "setAccessToken", gets the generic message.
    if (method == QLatin1String("connect"))
        return connectFailed();
    if (method == QLatin1String("setTagAndMode"))
        return switchServerFailed();
    if (method == QLatin1String("stop"))
        return disconnectFailed();
    if (method == QLatin1String("probeServerLatency"))
        return latencyProbeFailed();
    if (method == QLatin1String("getState"))
        return stateFailed();
    if (method == QLatin1String("request"))
        return requestFailed();
    if (method == QLatin1String("setDirectDomains") || method == QLatin1String("setProxyDomains") ||
        method == QLatin1String("setDirectIPs") || method == QLatin1String("setProxyIPs"))
        return routingRulesFailed();
    if (method == QLatin1String("setAllowLAN"))
        return allowLanFailed();
    return genericFailed();
}

QString CoreErrorSanitizer::connectFailed()
{
    return appL10n().text(AppText::coreConnectFailed);
}
QString CoreErrorSanitizer::switchServerFailed()
{
    return appL10n().text(AppText::coreSwitchServerFailed);
}
QString CoreErrorSanitizer::disconnectFailed()
{
    return appL10n().text(AppText::coreDisconnectFailed);
}
QString CoreErrorSanitizer::latencyProbeFailed()
{
    return appL10n().text(AppText::coreLatencyProbeFailed);
}
QString CoreErrorSanitizer::stateFailed()
{
    return appL10n().text(AppText::coreStateFailed);
}
QString CoreErrorSanitizer::requestFailed()
{
    return appL10n().text(AppText::coreRequestFailed);
}
QString CoreErrorSanitizer::routingRulesFailed()
{
    return appL10n().text(AppText::coreRoutingRulesFailed);
}
QString CoreErrorSanitizer::allowLanFailed()
{
    return appL10n().text(AppText::coreAllowLanFailed);
}
QString CoreErrorSanitizer::genericFailed()
{
    return appL10n().text(AppText::coreGenericFailed);
}

} // namespace vorn::app
