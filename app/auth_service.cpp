/*
 * Turns account API and app-data replies of varying shape into typed results or user-facing
 * errors, and keeps the sign-in items between runs. Replies pass through tolerant readers that
 * unwrap nested JSON, try several key spellings and then weigh the HTTP status, the body's code
 * and the message text. A sign-in takes two steps: login yields a session token and the selectable
 * services, then completeLogin hands the chosen service's token to the core and fetches its app
 * data. The core holds one current access token as shared state, so the order of those steps
 * matters. The single sign-on opener builds on the same exchanges and turns their exceptions into
 * notices.
 */
#include "app/auth_service.h"

#include "app/api_reply.h"
#include "app/app_config.h"
#include "app/core_request.h"
#include "app/crash_logger.h"
#include "app/error_text.h"
#include "app/l10n_ext.h"
#include "app/safe_shared_preferences.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/numbers.h"
#include "platform/redaction.h"
#include "platform/secure_store.h"

#include <QRegularExpression>
#include <QSet>

namespace vorn::app {

namespace {

using api_reply::decodeResponseBody;
using api_reply::isHttpSuccess;
using api_reply::readCode;
using OptJson = std::optional<Json>;

QString text(AppText id)
{
    return appL10n().text(id);
}

// ---- Body readers ----

bool isCoreResponseMap(const Json &value)
{
    return value.is_object() && (value.contains("status_code") || value.contains("statusCode")) &&
           value.contains("body");
}

// Call this only after isCoreResponseMap: operator[] on a const Json requires the key to exist. A
// body given as text is decoded once more; an object or array is copied out as it is.
OptJson envelopeBody(const Json &envelope)
{
    const Json &body = envelope["body"];
    if (body.is_string())
        return decodeResponseBody(QString::fromStdString(body.get<std::string>()));
    return body;
}

// Unwraps JSON text nested in JSON text and core envelopes, at most 4 rounds.
OptJson normalizeApiBody(const QString &raw)
{
    // This decode is the first round and the loop adds up to three. For an envelope whose body is
    // JSON text, round 1 peels the envelope and decodes the text, and round 2 stops at the
    // resulting object.
    OptJson value = decodeResponseBody(raw);
    for (int round = 1; round < 4 && value; ++round) {
        if (value->is_string()) {
            OptJson decoded = decodeResponseBody(QString::fromStdString(value->get<std::string>()));
            if (decoded && *decoded == *value)
                break; // text that is not JSON stays text
            value = std::move(decoded);
        } else if (isCoreResponseMap(*value)) {
            // The body is returned as a copy, so replacing the envelope that holds it is harmless.
            value = envelopeBody(*value);
        } else {
            break;
        }
    }
    return value;
}

// A null "status_code" counts as absent and lets "statusCode" answer. Text such as "200" is
// parsed, while a fraction or another type gives nothing, which callers take as "no status known"
// and not as a failure.
std::optional<int64_t> readStatusCode(const Json &envelope)
{
    auto it = envelope.find("status_code");
    if (it == envelope.end() || it->is_null())
        it = envelope.find("statusCode");
    if (it == envelope.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_string())
        return platform::parseInteger(it->get<std::string>());
    return std::nullopt;
}

// The order of the keys is their priority: the first one that yields a text wins, even if later
// ones are present too.
std::optional<QString> readStringByKeys(const Json &value, std::initializer_list<const char *> keys)
{
    if (!value.is_object())
        return std::nullopt;
    for (const char *key : keys)
        if (auto found = api_reply::nonBlankText(value, key))
            return found;
    return std::nullopt;
}

// Looks at the outer level first and follows "data" only when no message is there, so an outer
// message hides an inner one. The depth limit bounds the recursion on deeply nested replies.
std::optional<QString> readMessage(const OptJson &value, int depth = 0)
{
    if (!value || depth > 16)
        return std::nullopt;
    if (auto found = readStringByKeys(*value, {"message", "msg", "error", "errors"}))
        return found;
    if (value->is_object() && value->contains("data"))
        return readMessage((*value)["data"], depth + 1);
    return std::nullopt;
}

// Tries three sources in turn: a message field, a body that is itself plain text, and the raw
// reply when it could not be decoded. It is meant for bodies that went through normalizeApiBody.
std::optional<QString> readErrorMessage(const OptJson &normalized, const QString &raw)
{
    if (auto message = readMessage(normalized))
        return message;
    if (normalized && normalized->is_string()) {
        const QString trimmed = QString::fromStdString(normalized->get<std::string>()).trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    if (!normalized) {
        const QString trimmed = raw.trimmed();
        // Undecodable text is shown to the user only when short; a longer one, such as a whole
        // HTML page, gives no message and the caller's default text applies.
        if (!trimmed.isEmpty() && trimmed.size() <= 200)
            return trimmed;
    }
    return std::nullopt;
}

// Each level's own token keys are tried before its nested objects. In
// {"data":{"user":{"token":"a"}}} the search goes from depth 0 through "data" to "user" at depth 2
// and returns "a".
std::optional<QString> readToken(const OptJson &value, int depth = 0)
{
    if (!value || !value->is_object() || depth > 16)
        return std::nullopt;
    if (auto found = readStringByKeys(*value, {"token", "access_token", "accessToken", "auth_data", "authData"}))
        return found;
    for (const char *key : {"data", "user", "auth"})
        if (value->contains(key))
            if (auto found = readToken((*value)[key], depth + 1))
                return found;
    return std::nullopt;
}

std::optional<QString> readAuthorization(const CoreRequestResponse &response)
{
    // Header names are case-insensitive in HTTP, hence the lower-casing before the comparison. The
    // first match is returned just as received.
    for (const auto &[name, value] : response.headers)
        if (name.toLower() == QLatin1String("authorization"))
            return value;
    return std::nullopt;
}

// A missing or malformed list gives an empty vector and not an error, so a sign-in can succeed
// without services. Items that are not objects or not selectable are dropped, and the rest keep
// their order.
std::vector<MyService> readMyServices(const OptJson &body)
{
    std::vector<MyService> services;
    if (!body || !body->is_object())
        return services;
    const auto data = body->find("data");
    if (data == body->end() || !data->is_object())
        return services;
    const Json *list = app_data_readers::firstNonNull(*data, {"my_services", "myServices", "myservices", "services"});
    if (!list || !list->is_array())
        return services;
    for (const auto &item : *list) {
        if (!item.is_object())
            continue;
        MyService service = MyService::fromJson(item);
        if (service.isSelectable())
            services.push_back(std::move(service));
    }
    return services;
}

std::optional<QString> readRedirectUrl(const OptJson &body)
{
    if (!body || !body->is_object())
        return std::nullopt;
    const auto data = body->find("data");
    if (data == body->end() || !data->is_object())
        return std::nullopt;
    return readStringByKeys(*data, {"redirect_url", "redirectUrl"});
}

// One known key is enough, whatever its value; a map without them still passes when it carries the
// user's fields directly.
bool looksLikeAppDataMap(const Json &map)
{
    for (const char *key : {"user", "User", "vorn_user", "vornUser", "VornUser", "servers", "Servers"})
        if (map.contains(key))
            return true;
    return AppData::hasUserFields(map);
}

// Searches depth-first for the app data and returns the outermost map that qualifies. The test
// comes before the descent, because app data may itself contain keys such as "status" or "data"
// that would lead the search past it.
std::optional<Json> readAppDataMap(const Json &value, int depth = 0)
{
    // Depths 0 to 6 are examined, so app data wrapped more than six levels deep counts as not
    // found.
    if (depth >= 7)
        return std::nullopt;
    const Json map = app_data_readers::readMap(value);
    if (!map.is_object() || map.empty())
        return std::nullopt;
    if (looksLikeAppDataMap(map))
        return map;
    for (const char *key : {"data", "Data", "app_data", "appData", "AppData", "payload", "Payload", "result", "Result",
                            "response", "Response", "status", "Status", "body", "Body"}) {
        const auto it = map.find(key);
        if (it == map.end())
            continue;
        if (auto found = readAppDataMap(*it, depth + 1))
            return found;
    }
    return std::nullopt;
}

// Matches wording for sign-in, missing permission and expiry in the server's Chinese messages.
// This test is case-sensitive; looksLikeHttpUnauthorized covers the other spellings of the English
// word.
bool looksLikeAuthExpiredMessage(const std::optional<QString> &message)
{
    if (!message || message->isEmpty())
        return false;
    for (const char *word : {"登录", "无权", "过期", "Unauthorized", "unauthorized"})
        if (message->contains(QString::fromUtf8(word)))
            return true;
    return false;
}

bool looksLikeHttpUnauthorized(const std::optional<QString> &message)
{
    // The word boundaries keep longer numbers out: "HTTP 401: denied" matches, "code 4010" does
    // not.
    static const QRegularExpression status401(QStringLiteral("\\b401\\b"));
    if (!message || message->isEmpty())
        return false;
    return status401.match(*message).hasMatch() || message->toLower().contains(QStringLiteral("unauthorized"));
}

// Recognises network and server trouble by its wording, so that parseAppDataRefresh does not take
// an outage for a refused session. The fragments must stay lower case, since they are compared
// with the lowered message.
bool looksLikeTransientFetchFailure(const std::optional<QString> &message)
{
    static const QRegularExpression status5xx(QStringLiteral("\\b5\\d{2}\\b"));
    if (!message || message->isEmpty())
        return false;
    const QString lower = message->toLower();
    for (const char *fragment : {"failed to fetch app data", "i/o timeout", "connection refused", "connection reset",
                                 "no such host", "network is unreachable", "tls handshake timeout",
                                 "context deadline exceeded", "dial tcp", "eof", "timeout", "temporarily unavailable"})
        if (lower.contains(QLatin1String(fragment)))
            return true;
    // Matches a separate three-digit number starting with 5: "status 503" does, "5000" does not.
    return status5xx.match(*message).hasMatch();
}

bool looksAuthLike(const std::optional<QString> &message)
{
    return looksLikeAuthExpiredMessage(message) || looksLikeHttpUnauthorized(message);
}

// ---- Exchanges ----

QCoro::Task<> ensureCoreStarted()
{
    if (!CoreRequest::isStarted())
        co_await CoreRequest::startup();
}

// Bodies are built outside coroutines (braced lists of pairs misbehave in them).
Json credentialsBody(const QString &email, const QString &password)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    return body;
}

Json refreshBody(const QString &token)
{
    Json body = Json::object();
    body["session_token"] = token.toStdString();
    return body;
}

// Sends either a path or a destination, never both. A service id of 0 or below means no particular
// service and is left out.
Json ssoBody(const QString &token, const WhmcsSsoTarget &target)
{
    Json body = Json::object();
    body["session_token"] = token.toStdString();
    const QString path = target.path.trimmed();
    if (!path.isEmpty())
        body["path"] = path.toStdString();
    else
        body["destination"] = target.destination.toStdString();
    if (target.serviceId > 0)
        body["service_id"] = target.serviceId;
    return body;
}

// Expects an e-mail that is already trimmed, so one of blanks alone is refused as empty. The
// password is tested as typed, because blanks may belong to it.
void checkCredentialsInput(const QString &email, const QString &password)
{
    if (email.isEmpty())
        throw LoginException(text(AppText::enterEmail));
    if (password.isEmpty())
        throw LoginException(text(AppText::enterPassword));
}

// Gives the core the account's token after a sign-in. A blank token is skipped, and errors stay
// inside, so this step cannot turn an accepted sign-in into a failed one.
QCoro::Task<> activateAccountSession(QString token)
{
    token = token.trimmed();
    if (token.isEmpty())
        co_return;
    try {
        co_await ensureCoreStarted();
        co_await CoreRequest::setAccessToken(token);
    } catch (...) {
        // The app-data token replaces it in completeLogin; a failed hand-over here changes nothing.
    }
}

// The strings are taken by value because the coroutine still needs them after it has been
// suspended, when a caller's temporaries may be gone.
QCoro::Task<LoginResult> loginExchange(QString email, QString password)
{
    checkCredentialsInput(email, password);
    co_await ensureCoreStarted();
    const CoreRequestResponse response = co_await CoreRequest::request(
        QStringLiteral("/v1/login"), QStringLiteral("POST"), credentialsBody(email, password));
    const OptJson body = decodeResponseBody(response.body);
    const auto message = readMessage(body);
    const auto code = readCode(body);
    // A token in the body wins over the authorization header, which is read only when the body has
    // none.
    auto token = readToken(body);
    if (!token)
        token = readAuthorization(response);
    // Refusal is tested before the token, so the user sees the server's reason and not a "missing
    // token" text. A success status with code 1 fails here; the same status without a code passes.
    if (!isHttpSuccess(response.statusCode) || (code && *code != 0))
        throw LoginException(message.value_or(text(AppText::loginFailed)));
    if (!token || token->isEmpty())
        throw LoginException(message.value_or(text(AppText::loginMissingToken)));
    LoginResult result;
    result.sessionToken = *token;
    result.services = readMyServices(body);
    // completeLogin tells the core which service is meant by its access token alone, so two
    // services sharing one could not be told apart. The whole sign-in then fails, before the
    // core's token has been touched.
    QSet<QString> tokens;
    for (const auto &service : result.services) {
        if (tokens.contains(service.accessToken))
            throw LoginException(text(AppText::duplicateServiceToken));
        tokens.insert(service.accessToken);
    }
    co_await activateAccountSession(result.sessionToken);
    co_return result;
}

QCoro::Task<bool> removeItem(const char *key)
{
    co_return co_await platform::secureStore().remove(QString::fromLatin1(key));
}

Json servicesJson(const std::vector<MyService> &services)
{
    Json array = Json::array();
    for (const auto &service : services)
        array.push_back(service.toJson());
    return array;
}

} // namespace

// ---- AuthService ----

QCoro::Task<LoginResult> AuthService::login(QString email, QString password)
{
    try {
        // The co_await must stay inside the try block: returning the inner task unawaited would
        // let its exceptions bypass the handlers below.
        co_return co_await loginExchange(email.trimmed(), password);
    } catch (const LoginException &) {
        // A refused sign-in is an expected outcome with its text ready for the user, so it passes
        // on without being recorded as an error.
        throw;
    } catch (...) {
        CrashLogger::recordError("AuthService.login", std::current_exception());
        throw;
    }
}

// Success is a plain return: no token is read from the reply and the core's token stays as it was,
// so signing in is a separate call to login.
QCoro::Task<> AuthService::registerAccount(QString email, QString password)
{
    email = email.trimmed();
    checkCredentialsInput(email, password);
    co_await ensureCoreStarted();
    const CoreRequestResponse response = co_await CoreRequest::request(
        QStringLiteral("/v1/register"), QStringLiteral("POST"), credentialsBody(email, password));
    const OptJson body = decodeResponseBody(response.body);
    const auto code = readCode(body);
    if (isHttpSuccess(response.statusCode) && (!code || *code == 0))
        co_return;
    throw LoginException(readMessage(body).value_or(text(AppText::registerFailed)));
}

// Turns a chosen service into usable app data or a LoginException. At most one core envelope is
// peeled here, and the result is guaranteed to have a non-empty user.
QCoro::Task<AppData> AuthService::completeLogin(MyService service)
{
    if (service.accessToken.trimmed().isEmpty())
        throw LoginException(text(AppText::serviceMissingToken));
    // The fetch takes no token argument, so the service's token has to be in the core first. If a
    // later check throws, that token is still set.
    co_await CoreRequest::setAccessToken(service.accessToken);
    const QString raw = co_await CoreRequest::getForceAppData();

    OptJson payload = decodeResponseBody(raw);
    if (payload && isCoreResponseMap(*payload)) {
        // The copy is needed because payload is overwritten on the next line while the envelope's
        // status and message are still to be read.
        const Json envelope = *payload;
        payload = envelopeBody(envelope);
        const auto status = readStatusCode(envelope);
        if (status && !isHttpSuccess(*status)) {
            auto message = readMessage(payload);
            if (!message)
                message = readMessage(envelope);
            throw LoginException(message.value_or(text(AppText::appDataFetchFailed)));
        }
    }
    // The envelope's status covers only the transport: a reply with status 200 whose inner code is
    // 7 is still a failure.
    const auto code = readCode(payload);
    if (code && *code != 0)
        throw LoginException(readMessage(payload).value_or(text(AppText::appDataFetchFailed)));
    const auto map = payload ? readAppDataMap(*payload) : std::nullopt;
    if (!map)
        throw LoginException(text(AppText::serviceUnavailableOrDenied));
    AppData data = AppData::fromJson(*map);
    if (data.user().empty())
        throw LoginException(text(AppText::serviceUnavailableOrDenied));
    co_return data;
}

// Separates a refused session from a refresh that merely did not work. A success status with code
// 0 or none is ok, a blank token is unauthorized without a request, and exceptions of the exchange
// become failed.
QCoro::Task<AccountSessionRefreshStatus> AuthService::refreshAccountSession(QString sessionToken)
{
    sessionToken = sessionToken.trimmed();
    if (sessionToken.isEmpty())
        co_return AccountSessionRefreshStatus::unauthorized;
    co_await ensureCoreStarted();
    try {
        const CoreRequestResponse response = co_await CoreRequest::request(
            QStringLiteral("/v1/session/refresh"), QStringLiteral("POST"), refreshBody(sessionToken));
        const OptJson body = normalizeApiBody(response.body);
        const auto code = readCode(body);
        const auto message = readErrorMessage(body, response.body);
        if (isHttpSuccess(response.statusCode)) {
            // The status does not settle this case, so the wording decides: code 1 with "401 token
            // rejected" is unauthorized, code 1 with "busy" is failed.
            if (code && *code != 0)
                co_return looksAuthLike(message) ? AccountSessionRefreshStatus::unauthorized
                                                 : AccountSessionRefreshStatus::failed;
            co_return AccountSessionRefreshStatus::ok;
        }
        // With an error status the wording no longer counts: a 500 saying "Unauthorized" falls
        // through to failed.
        if (response.statusCode == 401 || response.statusCode == 403)
            co_return AccountSessionRefreshStatus::unauthorized;
    } catch (...) {
    }
    co_return AccountSessionRefreshStatus::failed;
}

// Makes no request and changes no state. The checks run from the most to the least explicit
// evidence: envelope status, "error" field, body code, the app data itself and finally the message
// wording.
AppDataRefreshResult AuthService::parseAppDataRefresh(const QString &raw)
{
    using Status = AppDataRefreshStatus;
    const auto result = [](Status status, std::optional<QString> message) {
        AppDataRefreshResult value;
        value.status = status;
        value.message = std::move(message);
        return value;
    };
    try {
        if (raw.trimmed().isEmpty())
            return result(Status::invalid, appL10n().text(AppText::coreAppDataEmpty));
        OptJson payload = decodeResponseBody(raw);
        std::optional<QString> message;
        if (payload && isCoreResponseMap(*payload)) {
            const Json envelope = *payload;
            const auto status = readStatusCode(envelope);
            payload = envelopeBody(envelope);
            message = readMessage(payload);
            if (!message)
                message = readMessage(envelope);
            // Only 401 means unauthorized at this point. A 403 envelope ends as invalid two checks
            // below, unlike in refreshAccountSession.
            if (status && *status == 401)
                return result(Status::unauthorized, message.value_or(text(AppText::sessionExpired)));
            if (status && *status >= 500 && *status <= 599)
                return result(Status::invalid, message.value_or(text(AppText::serviceTemporarilyUnavailable)));
            if (status && !isHttpSuccess(*status))
                return result(Status::invalid, message.value_or(text(AppText::appDataFetchFailed)));
        } else {
            // Without an envelope there is no status, so the error text is classified instead:
            // "HTTP 401" gives unauthorized, "dial tcp: i/o timeout" gives invalid.
            if (const auto error = payload ? api_reply::nonBlankText(*payload, "error") : std::nullopt)
                return result(looksAuthLike(error) ? Status::unauthorized : Status::invalid, error);
            message = readMessage(payload);
        }
        const auto code = readCode(payload);
        if (code && *code != 0)
            return result(looksAuthLike(message) ? Status::unauthorized : Status::invalid, message);
        if (const auto map = payload ? readAppDataMap(*payload) : std::nullopt) {
            AppData data = AppData::fromJson(*map);
            // App data without a user means that the service is not available to this account, so
            // it counts as unauthorized and not as a damaged reply.
            if (data.user().empty())
                return result(Status::unauthorized, text(AppText::serviceNotFoundOrDenied));
            AppDataRefreshResult ok;
            ok.status = Status::ok;
            ok.appData = std::move(data);
            return ok;
        }
        // Reached when no app data was found and no code reported a failure.
        // {"message":"connection refused"} is invalid, whereas an empty object, having no message,
        // ends as unauthorized.
        if (looksLikeTransientFetchFailure(message))
            return result(Status::invalid, message);
        return result(Status::unauthorized, message.value_or(text(AppText::serviceNotFoundOrDenied)));
    } catch (...) {
        // Covers exceptions thrown while reading fields of an unexpected type, which keeps the
        // promise that this method never fails.
        return result(Status::invalid, text(AppText::invalidAppDataFormat));
    }
}

// Asks the account API for a one-off sign-on link. Start-up runs outside the try block, so its
// exceptions reach the caller unchanged, while a CoreRequestException of the exchange gets the
// fixed retry text.
QCoro::Task<WhmcsSsoLoginResult> AuthService::createWhmcsSsoLogin(WhmcsSsoTarget target, QString sessionToken)
{
    sessionToken = sessionToken.trimmed();
    if (sessionToken.isEmpty())
        throw LoginException(text(AppText::invalidCredentials));
    co_await ensureCoreStarted();
    try {
        const CoreRequestResponse response = co_await CoreRequest::request(
            QStringLiteral("/v1/whmcs/sso-login"), QStringLiteral("POST"), ssoBody(sessionToken, target));
        const OptJson body = normalizeApiBody(response.body);
        const auto code = readCode(body);
        QString message;
        // The server's own words come first. Status 0 with an empty body means that no HTTP reply
        // arrived, which has its own text.
        if (auto read = readErrorMessage(body, response.body))
            message = *read;
        else if (response.statusCode == 0 && response.body.isEmpty())
            message = text(AppText::ssoCoreFailed);
        else
            message = text(AppText::ssoGenerateFailed);
        if (response.statusCode == 0 || !isHttpSuccess(response.statusCode) || (code && *code != 0))
            throw LoginException(message);
        // A success reply is not enough: without a link under "data" the call still throws.
        if (auto link = readRedirectUrl(body)) {
            WhmcsSsoLoginResult result;
            result.redirectUrl = *link;
            co_return result;
        }
        throw LoginException(text(AppText::ssoInvalidResponse));
    } catch (const CoreRequestException &) {
        throw LoginException(text(AppText::ssoGenerateFailedRetry));
    }
}

// ---- Session items ----

QCoro::Task<bool> saveAccountSessionToken(QString token)
{
    co_return co_await platform::secureStore().write(QString::fromLatin1(kAccountSessionTokenKey), token);
}

QCoro::Task<std::optional<QString>> loadAccountSessionToken()
{
    co_return co_await platform::secureStore().read(QString::fromLatin1(kAccountSessionTokenKey));
}

QCoro::Task<bool> saveSavedService(MyService service)
{
    const QString json = QString::fromStdString(service.toJson().dump());
    co_return co_await platform::secureStore().write(QString::fromLatin1(kSavedServiceKey), json);
}

QCoro::Task<std::optional<MyService>> loadSavedService()
{
    const auto stored = co_await platform::secureStore().read(QString::fromLatin1(kSavedServiceKey));
    if (!stored)
        co_return std::nullopt;
    // The last argument turns parse exceptions off; malformed text yields a discarded value and is
    // treated like an absent item.
    const Json json = Json::parse(stored->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        co_return std::nullopt;
    co_return MyService::fromJson(json);
}

QCoro::Task<bool> saveMyServices(std::vector<MyService> services)
{
    const QString json = QString::fromStdString(servicesJson(services).dump());
    co_return co_await platform::secureStore().write(QString::fromLatin1(kMyServicesKey), json);
}

// Distinguishes three cases: nothing stored gives nullopt, a stored "[]" gives an empty vector,
// and damaged text throws. Entries that are not objects are skipped.
QCoro::Task<std::optional<std::vector<MyService>>> loadMyServices()
{
    const auto stored = co_await platform::secureStore().read(QString::fromLatin1(kMyServicesKey));
    if (!stored || stored->trimmed().isEmpty())
        co_return std::nullopt;
    const Json json = Json::parse(stored->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_array())
        throw std::runtime_error("my_services is not a JSON array");
    std::vector<MyService> services;
    for (const auto &item : json)
        if (item.is_object())
            services.push_back(MyService::fromJson(item));
    co_return services;
}

// Removal results are ignored, so an item that reports false does not keep the next ones from
// being removed. The remembered e-mail and password are left in place.
QCoro::Task<> clearAuthSession()
{
    co_await removeItem(kSavedServiceKey);
    co_await removeItem(kMyServicesKey);
    co_await removeItem(kAccountSessionTokenKey);
}

QCoro::Task<> clearAccountSessionToken()
{
    co_await removeItem(kAccountSessionTokenKey);
}

// Id 42 gives "last_connected_server_42"; id 0 with domain "demo" gives
// "last_connected_server_demo". Values already stored are found by this exact form.
QString lastConnectedServerPreferenceKey(const MyService &service)
{
    return QStringLiteral("last_connected_server_") + (service.id >= 1 ? QString::number(service.id) : service.domain);
}

QCoro::Task<RememberedLoginCredentials> loadRememberedLoginCredentials()
{
    RememberedLoginCredentials credentials;
    const auto prefs = loadSharedPreferencesSafely();
    // An unavailable store, a missing flag and a false flag all give the empty defaults, and the
    // password is then not read.
    if (!prefs || !prefs->getBool(kRememberPasswordKey).value_or(false))
        co_return credentials;
    credentials.rememberPassword = true;
    credentials.email = QString::fromStdString(prefs->getString(kSavedLoginEmailKey).value_or(std::string()));
    const auto password = co_await platform::secureStore().read(QString::fromLatin1(kSavedLoginPasswordKey));
    // A password that cannot be read becomes empty while the flag stays true, so the e-mail can
    // still be filled in.
    credentials.password = password.value_or(QString());
    co_return credentials;
}

QCoro::Task<> saveRememberedLoginCredentials(QString email, QString password, bool rememberPassword)
{
    const auto prefs = loadSharedPreferencesSafely();
    // Without the preferences store nothing is changed, not even the password, since the flag that
    // governs it could not be kept.
    if (!prefs)
        co_return;
    if (rememberPassword) {
        prefs->setBool(kRememberPasswordKey, true);
        prefs->setString(kSavedLoginEmailKey, email.trimmed().toStdString());
        co_await platform::secureStore().write(QString::fromLatin1(kSavedLoginPasswordKey), password);
    } else {
        // Switching the option off also erases the values saved earlier, so that neither outlives
        // the flag.
        prefs->setBool(kRememberPasswordKey, false);
        prefs->remove(kSavedLoginEmailKey);
        co_await removeItem(kSavedLoginPasswordKey);
    }
}

// Service 12 gives "/index.php?m=renewal&action=renew&sid=12"; an id of 0 or below omits "sid". As
// WhmcsSsoTarget::path the result takes precedence over the destination.
QString buildWhmcsServiceRenewalsPath(int64_t serviceId)
{
    QString path = QStringLiteral("/index.php?m=renewal&action=renew");
    if (serviceId > 0)
        path += QStringLiteral("&sid=") + QString::number(serviceId);
    return path;
}

QString buildWhmcsResetTrafficPath(int64_t serviceId)
{
    QString path = QStringLiteral("/index.php?m=resetTraffic");
    if (serviceId > 0)
        path += QStringLiteral("&sid=") + QString::number(serviceId);
    return path;
}

QCoro::Task<bool> openWhmcsSsoPage(QString sessionToken, WhmcsSsoTarget target, SsoPageNotices notices,
                                   SsoPageMessages messages)
{
    // The texts are resolved before the first suspension, so a language change during the request
    // does not mix languages.
    const QString invalidLink = messages.invalidLink.value_or(text(AppText::ssoInvalidLink));
    const QString launchFailed = messages.launchFailed.value_or(text(AppText::ssoLaunchFailed));
    const QString fallback = messages.fallbackError.value_or(text(AppText::ssoOpenFailed));
    std::function<void()> dismiss;
    if (notices.showBusy)
        dismiss = notices.showBusy(text(AppText::redirecting));
    // Clearing the callback makes a second call harmless, so the page's dismissal runs at most
    // once.
    const auto dismissBusy = [&] {
        if (dismiss)
            dismiss();
        dismiss = nullptr;
    };
    // The page may have closed during the request, so isMounted is asked just before showing. An
    // unset isMounted counts as still there.
    const auto show = [&](const QString &message) {
        if (notices.showMessage && (!notices.isMounted || notices.isMounted()))
            notices.showMessage(message);
    };
    try {
        const WhmcsSsoLoginResult link = co_await AuthService::createWhmcsSsoLogin(std::move(target), sessionToken);
        // Both failures are thrown as LoginException to share the handler below, which dismisses
        // the busy notice before it shows the text.
        switch (openExternalLink(link.redirectUrl)) {
        case ExternalLinkResult::opened:
            break;
        case ExternalLinkResult::invalid:
            throw LoginException(invalidLink);
        case ExternalLinkResult::launchFailed:
            throw LoginException(launchFailed);
        }
        dismissBusy();
        co_return true;
    } catch (const LoginException &e) {
        dismissBusy();
        show(e.message());
    } catch (...) {
        // The error text may carry a link with its ticket: redact before logging.
        platform::debugLog("[WhmcsSSO] open page failed: " +
                           platform::redactSecrets(errorText(std::current_exception())));
        dismissBusy();
        show(fallback);
    }
    co_return false;
}

} // namespace vorn::app
