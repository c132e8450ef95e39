// Decides which error texts of the core and the host may reach the user: a text
// with no sensitive technical word that contains a CJK ideograph (or begins with
// the start-up guard text of the current language) passes; every other text is
// replaced by a fixed message per operation, in the current language.
#pragma once

#include <QString>

#include <optional>

namespace vorn::app {

class CoreErrorSanitizer {
public:
    static QString sanitize(const std::optional<QString> &raw, const QString &fallback);
    static bool isSafeUserFacingMessage(const QString &text);
    static QString fallbackForMethod(const QString &method);

    static QString connectFailed();
    static QString switchServerFailed();
    static QString disconnectFailed();
    static QString latencyProbeFailed();
    static QString stateFailed();
    static QString requestFailed();
    static QString routingRulesFailed();
    static QString allowLanFailed();
    static QString genericFailed();

    // "Complete CoreRequest.startup before " / "请先完成 CoreRequest.startup 后再".
    static QString startupGuardPrefix();

private:
    static bool looksLikeStartupGuard(const QString &text);
};

} // namespace vorn::app
