// The UI code's client of the account API: sign-in and registration, completing
// a sign-in for the chosen purchased service, the session refresh, the
// classification of a forced app-data reply, and single sign-on links into the
// billing client area. Every exchange goes through CoreRequest::request. Also
// the items kept between runs: the session in the secure store (token, chosen
// service, service list, remembered password) and the remembered e-mail and
// flag in the preferences store.
#pragma once

#include "app/app_data.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::app {

class LoginException : public std::exception {
public:
    explicit LoginException(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
    // A finished user-facing text in the current language.
    const QString &message() const { return _message; }
    QString toString() const { return QStringLiteral("LoginException: ") + _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

struct LoginResult {
    QString sessionToken;
    std::vector<MyService> services; // the selectable ones, in the reply's order
};

struct WhmcsSsoLoginResult {
    QString redirectUrl;
};

enum class AppDataRefreshStatus { ok, unauthorized, invalid };

struct AppDataRefreshResult {
    AppDataRefreshStatus status = AppDataRefreshStatus::invalid;
    std::optional<AppData> appData; // only with ok
    std::optional<QString> message;
};

enum class AccountSessionRefreshStatus { ok, unauthorized, failed };

struct RememberedLoginCredentials {
    bool rememberPassword = false;
    QString email;
    QString password;

    bool operator==(const RememberedLoginCredentials &) const = default;
};

// Where a single sign-on link leads: a path of the client area wins over the
// named destination when it is not blank; serviceId is sent when above 0.
struct WhmcsSsoTarget {
    QString destination = QStringLiteral("clientarea:shopping_cart");
    QString path;
    int64_t serviceId = 0;
};

class AuthService {
public:
    // Throws LoginException; failures of the core bridge pass on (recorded first).
    static QCoro::Task<LoginResult> login(QString email, QString password);
    // "register" of the account API. Throws LoginException or CoreRequestException.
    static QCoro::Task<> registerAccount(QString email, QString password);
    // Hands the service's access token to the core and fetches its app data.
    static QCoro::Task<AppData> completeLogin(MyService service);
    // Never fails, except that a failing core start-up passes on.
    static QCoro::Task<AccountSessionRefreshStatus> refreshAccountSession(QString sessionToken);
    // Classifies the raw text of "getForceAppData"; never fails.
    static AppDataRefreshResult parseAppDataRefresh(const QString &raw);
    // Throws LoginException (a core failure becomes the fixed purchase-link text).
    static QCoro::Task<WhmcsSsoLoginResult> createWhmcsSsoLogin(WhmcsSsoTarget target, QString sessionToken);
};

// Names of the items kept between runs.
inline constexpr const char *kAccountSessionTokenKey = "account_session_token";
inline constexpr const char *kSavedServiceKey = "saved_service";
inline constexpr const char *kMyServicesKey = "my_services";
inline constexpr const char *kSavedLoginPasswordKey = "saved_login_password";
inline constexpr const char *kRememberPasswordKey = "remember_password";
inline constexpr const char *kSavedLoginEmailKey = "saved_login_email";

// The session items of the secure store. Writes answer whether the item was
// kept (false when no secret service answers: the session is then not remembered).
QCoro::Task<bool> saveAccountSessionToken(QString token);
QCoro::Task<std::optional<QString>> loadAccountSessionToken();
QCoro::Task<bool> saveSavedService(MyService service);
// Nothing when absent or not a JSON object.
QCoro::Task<std::optional<MyService>> loadSavedService();
QCoro::Task<bool> saveMyServices(std::vector<MyService> services);
// Nothing when the item is absent or empty; fails when it is not a JSON array.
QCoro::Task<std::optional<std::vector<MyService>>> loadMyServices();
// Removes "saved_service", "my_services" and "account_session_token" (logout).
QCoro::Task<> clearAuthSession();
// Removes "account_session_token" only.
QCoro::Task<> clearAccountSessionToken();

// "last_connected_server_" + the service id (at least 1), else + its domain.
QString lastConnectedServerPreferenceKey(const MyService &service);

// The remembered sign-in values: the flag and e-mail in the preferences store,
// the password in the secure store (never in the preferences store).
QCoro::Task<RememberedLoginCredentials> loadRememberedLoginCredentials();
QCoro::Task<> saveRememberedLoginCredentials(QString email, QString password, bool rememberPassword);

QString buildWhmcsServiceRenewalsPath(int64_t serviceId);
QString buildWhmcsResetTrafficPath(int64_t serviceId);

// What the single sign-on opener needs of the page that asks: a busy notice
// (whose dismissal it calls), a notice for a message, and whether the page is
// still there.
struct SsoPageNotices {
    std::function<std::function<void()>(const QString &busyText)> showBusy;
    std::function<void(const QString &message)> showMessage;
    std::function<bool()> isMounted = [] { return true; };
};

struct SsoPageMessages {
    std::optional<QString> invalidLink;   // default "Invalid purchase link"
    std::optional<QString> launchFailed;  // default "Unable to open purchase page"
    std::optional<QString> fallbackError; // default "Failed to open purchase page. ..."
};

// Gets a sign-on link and opens it in the default browser (http and https links
// only). Answers whether the page was opened; failures are shown as notices.
QCoro::Task<bool> openWhmcsSsoPage(QString sessionToken, WhmcsSsoTarget target, SsoPageNotices notices,
                                   SsoPageMessages messages = {});

} // namespace vorn::app
