/*
 * Sends core operations over a method channel and turns each reply into a value or an exception
 * whose text can be shown. startup has to finish first: it sets a process-wide flag that the other
 * sending operations check before they send. Calls go through invokeCore, which converts host
 * errors; action replies then go to ensureCoreActionSucceeded, while envelope, state and latency
 * replies have parsers of their own. The two wait operations are loops over getState with a
 * deadline. Error text from a reply passes through CoreRequestException::fromCore or the sanitizer
 * before it is kept or thrown.
 */
#include "app/core_request.h"

#include "app/app_timings.h"
#include "app/core_error_sanitizer.h"
#include "app/l10n_ext.h"
#include "platform/channels/method_channel.h"
#include "platform/numbers.h"

#include <QHash>

#include <atomic>
#include <cmath>

namespace vorn::app {

using platform::EncodableMap;
using platform::EncodableValue;

namespace {

const char *kChannel = "vornapp/core";

// Atomic, so the flag can be read on a thread other than the one that completes startup.
std::atomic<bool> &startedFlag()
{
    static std::atomic<bool> started{false};
    return started;
}

// Returns a reference to the pointer so that setMessenger can assign through it. The messenger is
// not owned and has to outlive the calls sent on it; null selects the UI messenger in channel().
platform::BinaryMessenger *&messengerSlot()
{
    static platform::BinaryMessenger *messenger = nullptr;
    return messenger;
}

// Built anew for each call, so a messenger set by setMessenger is used from the next call on.
platform::MethodChannel channel()
{
    auto *messenger = messengerSlot();
    return platform::MethodChannel(kChannel, messenger ? *messenger : platform::uiMessenger());
}

// A string-keyed argument map, built without braced lists (which GCC 12
// miscompiles inside coroutines).
class Arguments {
public:
    Arguments &with(const char *key, EncodableValue value)
    {
        _map.emplace(EncodableValue(key), std::move(value));
        return *this;
    }
    // Lets a finished chain be passed where an EncodableValue is expected. The map is copied out,
    // so the temporary builder may die before the coroutine that takes the value ends.
    operator EncodableValue() const { return _map; }

private:
    EncodableMap _map;
};

QString text(AppText id)
{
    return appL10n().text(id);
}

// The action label of a core method ("connect" gives "connect" / "连接"); other
// methods are their own label.
QString coreActionLabel(const QString &method)
{
    // Holds text ids, not texts: the table is built once, but the label is resolved at each call
    // and so follows the language.
    static const QHash<QString, AppText> labels = {
        {"connect", AppText::coreActionConnect},
        {"updateAppProxyRules", AppText::coreActionUpdateAppProxyRules},
        {"setDirectDomains", AppText::coreActionSetDirectDomains},
        {"setProxyDomains", AppText::coreActionSetProxyDomains},
        {"setDirectIPs", AppText::coreActionSetDirectIPs},
        {"setProxyIPs", AppText::coreActionSetProxyIPs},
        {"setTagAndMode", AppText::coreActionSetTagAndMode},
        {"setAllowLAN", AppText::coreActionSetAllowLAN},
        {"onNetworkChange", AppText::coreActionOnNetworkChange},
        {"stop", AppText::coreActionStop},
        {"getState", AppText::coreActionGetState},
        {"probeServerLatency", AppText::coreActionProbeServerLatency},
    };
    const auto it = labels.find(method);
    return it == labels.end() ? method : appL10n().text(*it);
}

// Sends one method; a platform error of the host fails through fromCore with the
// method's fallback, everything else passes unchanged. A string answer is its
// text; any other answer is no text.
QCoro::Task<std::optional<QString>> invokeCore(QString method, EncodableValue arguments = {})
{
    EncodableValue answer;
    try {
        answer = co_await channel().invokeMethodAsync(method.toStdString(), std::move(arguments));
    } catch (const platform::PlatformError &error) {
        // Stays empty when the host gave no message, which makes fromCore use the fallback.
        std::optional<QString> message;
        if (error.message())
            message = QString::fromStdString(*error.message());
        throw CoreRequestException::fromCore(message, CoreErrorSanitizer::fallbackForMethod(method));
    }
    if (const auto *value = answer.getIf<std::string>())
        co_return QString::fromStdString(*value);
    // Callers read "no text" differently: for an action it means success, while request, getState
    // and the latency parser reject it as an empty answer.
    co_return std::nullopt;
}

// Joins prefix and label into one sentence, for example "Complete CoreRequest.startup before " +
// "connect". The callers are coroutines, so the exception is stored in their task and appears when
// that is awaited, not at the plain call.
void ensureStarted(const QString &method)
{
    if (!startedFlag().load())
        throw CoreRequestException(text(AppText::coreStartupGuardPrefix) + coreActionLabel(method));
}

std::optional<Json> decode(const QString &text)
{
    // The last argument turns parse exceptions off, so malformed text comes back as a discarded
    // value. The text "null" is valid JSON and yields a null Json, not nullopt.
    auto json = Json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// A missing key and a JSON null both give an empty string, so callers need only one emptiness
// test. Values that are not strings are converted to text as well.
QString textFormOf(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return QString::fromStdString(platform::jsonTextForm(*it));
}

QString jsonArrayText(const QStringList &items)
{
    // Has to start as an array: a default Json is null, and an empty list would then be sent as
    // "null" instead of "[]".
    Json array = Json::array();
    for (const auto &item : items)
        array.push_back(item.toStdString());
    return QString::fromStdString(array.dump());
}

// Takes its parameters by value because the coroutine still uses them after it suspends, when the
// caller's own objects may be gone. The whole list travels as one JSON text under the key "json".
QCoro::Task<> sendList(QString method, QStringList items)
{
    ensureStarted(method);
    const auto reply = co_await invokeCore(method, Arguments().with("json", jsonArrayText(items).toStdString()));
    CoreRequest::ensureCoreActionSucceeded(reply, method);
}

QCoro::Task<> sendAction(QString method, EncodableValue arguments)
{
    ensureStarted(method);
    const auto reply = co_await invokeCore(method, std::move(arguments));
    CoreRequest::ensureCoreActionSucceeded(reply, method);
}

} // namespace

// Takes the message as it is, without filtering. Text that comes from the core or host belongs in
// fromCore instead.
CoreRequestException::CoreRequestException(QString message)
    : kit::UserFacingError(std::move(message), kit::ErrorKind::coreRequest)
{
}

QString CoreRequestException::toString() const
{
    return text(AppText::coreExceptionPrefix) + message();
}

CoreRequestException CoreRequestException::fromCore(const std::optional<QString> &raw, const QString &fallback)
{
    return CoreRequestException(CoreErrorSanitizer::sanitize(raw, fallback));
}

CoreRequestResponse CoreRequestResponse::fromRawJson(const QString &raw)
{
    // Malformed JSON and valid JSON of the wrong type fail with different messages: "{" gives the
    // general request failure, "[1]" the bad-format text.
    const auto json = decode(raw);
    if (!json)
        throw CoreRequestException(CoreErrorSanitizer::requestFailed());
    if (!json->is_object())
        throw CoreRequestException(text(AppText::coreRequestBadFormat));
    return fromJson(*json);
}

CoreRequestResponse CoreRequestResponse::fromJson(const Json &json)
{
    CoreRequestResponse response;
    // Prefers "status_code" and turns to "statusCode" when the first is missing or null.
    auto status = json.find("status_code");
    if (status == json.end() || status->is_null())
        status = json.find("statusCode");
    // An integer is taken directly and a string such as "404" is parsed to 404. A missing status,
    // an unparsable string or any other type, including 200.0, leaves or gives 0.
    if (status != json.end()) {
        if (status->is_number_integer())
            response.statusCode = status->get<int64_t>();
        else if (status->is_string())
            response.statusCode = platform::parseInteger(status->get<std::string>()).value_or(0);
    }
    response.body = textFormOf(json, "body");
    if (const auto headers = json.find("headers"); headers != json.end() && headers->is_object()) {
        for (const auto &[name, value] : headers->items()) {
            QString joined;
            // A header with several values becomes one text: ["a", "b"] gives "a, b". A null item
            // keeps its place as an empty part, and a null header value is stored as an empty
            // string.
            if (value.is_array()) {
                QStringList items;
                for (const auto &item : value)
                    items << (item.is_null() ? QString() : QString::fromStdString(platform::jsonTextForm(item)));
                joined = items.join(QStringLiteral(", "));
            } else if (!value.is_null()) {
                joined = QString::fromStdString(platform::jsonTextForm(value));
            }
            // Names keep their spelling and the map compares with case, so a lookup must use the
            // name as the core sent it.
            response.headers[QString::fromStdString(name)] = joined;
        }
    }
    // An error counts as a failed request only when there is neither a status nor a body. With
    // status 500 and an error text, the response is returned and the caller judges the status; the
    // error text itself is dropped.
    const QString error = textFormOf(json, "error").trimmed();
    if (!error.isEmpty() && response.statusCode == 0 && response.body.isEmpty())
        throw CoreRequestException::fromCore(error, CoreErrorSanitizer::requestFailed());
    return response;
}

CoreConnectionState CoreConnectionState::fromRaw(const QString &raw)
{
    const auto json = decode(raw.trimmed());
    if (!json)
        throw CoreRequestException(CoreErrorSanitizer::stateFailed());
    if (!json->is_object())
        throw CoreRequestException(text(AppText::coreStateBadFormat));
    return fromJson(*json);
}

CoreConnectionState CoreConnectionState::fromJson(const Json &json)
{
    CoreConnectionState state;
    state.selectTag = textFormOf(json, "selectTag");
    state.status = textFormOf(json, "status");
    state.statusText = textFormOf(json, "statusText");
    // Accepts a boolean, a number (anything but 0 is true) or a string. A missing key or another
    // type leaves the state not connected.
    if (const auto connected = json.find("connected"); connected != json.end()) {
        if (connected->is_boolean())
            state.connected = connected->get<bool>();
        else if (connected->is_number())
            state.connected = connected->get<double>() != 0;
        else if (connected->is_string()) {
            // " TRUE " and "1" count as connected; "yes" does not.
            const QString value = QString::fromStdString(connected->get<std::string>()).trimmed().toLower();
            state.connected = value == QLatin1String("1") || value == QLatin1String("true");
        }
    }
    // Any non-empty error sets the field, even one of spaces only, which the sanitizer replaces
    // with the connect failure text. The wait loops rely on this: a set error means failure.
    const QString error = textFormOf(json, "error");
    if (!error.isEmpty())
        state.error = CoreErrorSanitizer::sanitize(error, CoreErrorSanitizer::connectFailed());
    return state;
}

bool CoreRequest::isStarted()
{
    return startedFlag().load();
}

void CoreRequest::resetForTesting()
{
    startedFlag().store(false);
    // Also returns later calls to the default messenger, so a test's own messenger is not used
    // after the reset.
    messengerSlot() = nullptr;
}

void CoreRequest::setMessenger(platform::BinaryMessenger *messenger)
{
    messengerSlot() = messenger;
}

QCoro::Task<> CoreRequest::startup()
{
    // The flag is set only once the call has returned without an exception, so a failed startup
    // does not open the other operations. The reply's content is not examined. stop leaves the
    // flag set.
    co_await invokeCore(QStringLiteral("startup"));
    startedFlag().store(true);
}

QCoro::Task<CoreRequestResponse> CoreRequest::request(QString path, QString method, std::optional<Json> body)
{
    if (!isStarted())
        throw CoreRequestException(text(AppText::coreRequestNotStarted));
    // Without a body the key "body" is still sent, with a null value. A body that is JSON null is
    // sent as the text "null", which keeps the two cases apart.
    const EncodableValue bodyValue = body ? EncodableValue(body->dump()) : EncodableValue();
    const auto reply = co_await invokeCore(
        QStringLiteral("request"),
        Arguments().with("method", method.toStdString()).with("path", path.toStdString()).with("body", bodyValue));
    if (!reply || reply->isEmpty())
        throw CoreRequestException(text(AppText::coreRequestEmpty));
    co_return CoreRequestResponse::fromRawJson(*reply);
}

QCoro::Task<QString> CoreRequest::setAccessToken(QString token)
{
    if (!isStarted())
        throw CoreRequestException(text(AppText::coreSetAccessTokenNotStarted));
    const auto reply =
        co_await invokeCore(QStringLiteral("setAccessToken"), Arguments().with("token", token.toStdString()));
    // The reply is handed back unparsed, and an answer without text becomes an empty string.
    co_return reply.value_or(QString());
}

QCoro::Task<QString> CoreRequest::getForceAppData()
{
    if (!isStarted())
        throw CoreRequestException(text(AppText::coreGetForceAppDataNotStarted));
    const auto reply = co_await invokeCore(QStringLiteral("getForceAppData"));
    if (!reply || reply->isEmpty())
        throw CoreRequestException(text(AppText::coreAppDataEmpty));
    co_return *reply;
}

// Completion means that the reply reported no error, not that the connection is up;
// waitForConnection polls for that.
QCoro::Task<> CoreRequest::connect(QString tag, QString mode, int port)
{
    return sendAction(QStringLiteral("connect"),
                      Arguments().with("tag", tag.toStdString()).with("mode", mode.toStdString()).with("port", port));
}

QCoro::Task<> CoreRequest::setTagAndMode(QString tag, QString mode, int port)
{
    return sendAction(QStringLiteral("setTagAndMode"),
                      Arguments().with("tag", tag.toStdString()).with("mode", mode.toStdString()).with("port", port));
}

QCoro::Task<> CoreRequest::stop()
{
    return sendAction(QStringLiteral("stop"), {});
}

QCoro::Task<CoreConnectionState> CoreRequest::getState()
{
    const QString method = QStringLiteral("getState");
    ensureStarted(method);
    const auto reply = co_await invokeCore(method);
    // Tested before parsing so that a blank reply gets the "empty" message rather than the general
    // state failure.
    if (!reply || reply->trimmed().isEmpty())
        throw CoreRequestException(text(AppText::coreStateEmpty));
    co_return CoreConnectionState::fromRaw(*reply);
}

QCoro::Task<CoreConnectionState> CoreRequest::waitForConnection()
{
    auto &clock = platform::processClock();
    // Fixed once at the start, so the time spent inside getState counts against the limit as well
    // as the sleeps.
    const auto deadline = clock.now() + appTimings().connectionWaitLimit;
    std::optional<CoreConnectionState> last;
    // The deadline is tested only between polls: a getState that began in time may end after it,
    // and its result still counts. With a limit of zero no poll is made and the wait times out at
    // once.
    while (platform::processClock().now() < deadline) {
        const auto state = co_await getState();
        last = state;
        // Tested before connected, so a state that carries both an error and connected = true
        // fails.
        if (state.error)
            throw CoreRequestException::fromCore(state.error, CoreErrorSanitizer::connectFailed());
        if (state.connected)
            co_return state;
        // Idle with no selected tag ends the wait early instead of polling until the deadline.
        // Idle with a tag still set goes on polling.
        if (state.status == QLatin1String("IDLE") && state.selectTag.isEmpty())
            throw CoreRequestException(CoreErrorSanitizer::connectFailed());
        co_await platform::processClock().sleep(appTimings().corePollInterval);
    }
    // Uses the status of the last completed poll to say where the connection stood when time ran
    // out.
    if (last && !last->statusText.isEmpty())
        throw CoreRequestException(text(AppText::coreConnectionTimedOutWithStatus).arg(last->statusText));
    throw CoreRequestException(text(AppText::coreConnectionTimedOut));
}

QCoro::Task<CoreConnectionState> CoreRequest::waitForDisconnection(platform::Duration limit)
{
    const auto deadline = platform::processClock().now() + limit;
    while (platform::processClock().now() < deadline) {
        // An exception from getState itself, such as a host error or a malformed reply, ends the
        // wait at once; there is no retry.
        const auto state = co_await getState();
        if (state.error)
            throw CoreRequestException::fromCore(state.error, CoreErrorSanitizer::disconnectFailed());
        // Succeeds on the first poll if nothing is connected, so calling this when already
        // disconnected costs one request and no sleep.
        if (!state.connected)
            co_return state;
        co_await platform::processClock().sleep(appTimings().corePollInterval);
    }
    throw CoreRequestException(text(AppText::coreDisconnectTimedOut));
}

QCoro::Task<int64_t> CoreRequest::probeServerLatency(QString tag)
{
    const QString method = QStringLiteral("probeServerLatency");
    ensureStarted(method);
    const auto reply = co_await invokeCore(method, Arguments().with("tag", tag.toStdString()));
    co_return parseLatencyResponse(reply);
}

int64_t CoreRequest::parseLatencyResponse(const std::optional<QString> &reply)
{
    if (!reply || reply->trimmed().isEmpty())
        throw CoreRequestException(text(AppText::coreLatencyEmpty));
    const auto json = decode(reply->trimmed());
    if (json && json->is_object()) {
        // An error takes precedence over a latency in the same reply.
        const QString error = textFormOf(*json, "error").trimmed();
        if (!error.isEmpty())
            throw CoreRequestException::fromCore(error, CoreErrorSanitizer::latencyProbeFailed());
        if (const auto latency = json->find("latency_ms"); latency != json->end() && !latency->is_null()) {
            // A number is rounded to whole milliseconds, so 12.5 gives 13; a string such as "48"
            // is parsed as an integer. If the conversion gives no value, control falls to the
            // throw at the end.
            if (latency->is_number()) {
                // std::round rounds halves away from zero.
                if (const auto value = platform::doubleToInteger(std::round(latency->get<double>())))
                    return *value;
            } else if (const auto value = platform::parseInteger(platform::jsonTextForm(*latency))) {
                return *value;
            }
        }
    }
    // Reached by a reply that is not a JSON object, or whose latency is missing, null or not
    // convertible. The raw reply is not passed on.
    throw CoreRequestException(CoreErrorSanitizer::latencyProbeFailed());
}

QCoro::Task<> CoreRequest::setDirectDomains(QStringList domains)
{
    return sendList(QStringLiteral("setDirectDomains"), std::move(domains));
}

QCoro::Task<> CoreRequest::setProxyDomains(QStringList domains)
{
    return sendList(QStringLiteral("setProxyDomains"), std::move(domains));
}

QCoro::Task<> CoreRequest::setDirectIPs(QStringList ips)
{
    return sendList(QStringLiteral("setDirectIPs"), std::move(ips));
}

QCoro::Task<> CoreRequest::setProxyIPs(QStringList ips)
{
    return sendList(QStringLiteral("setProxyIPs"), std::move(ips));
}

QCoro::Task<> CoreRequest::setAllowLAN(bool allow)
{
    return sendAction(QStringLiteral("setAllowLAN"), Arguments().with("allow", allow));
}

void CoreRequest::ensureCoreActionSucceeded(const std::optional<QString> &reply, const QString &method)
{
    // The core may answer an action with nothing, and that is success.
    if (!reply || reply->trimmed().isEmpty())
        return;
    const QString fallback = CoreErrorSanitizer::fallbackForMethod(method);
    const QString trimmed = reply->trimmed();
    const auto json = decode(trimmed);
    if (json && json->is_object()) {
        const auto error = json->find("error");
        // Within an object only a non-empty error fails: {}, {"error": null} and {"error": ""} all
        // pass.
        if (error != json->end() && !error->is_null()) {
            const QString errorText = QString::fromStdString(platform::jsonTextForm(*error));
            if (!errorText.isEmpty())
                throw CoreRequestException::fromCore(errorText, fallback);
        }
    }
    // Text that is not JSON is taken as an error message. "连接失败" passes the sanitizer and is
    // shown; "dial tcp" becomes the method's fallback.
    if (!json)
        throw CoreRequestException::fromCore(trimmed, fallback);
    // Catches valid JSON that is not an object, such as true or [1]. Text that parsed and begins
    // with "{" must be an object, so the first character is enough to tell.
    if (!trimmed.startsWith(QLatin1Char('{')))
        throw CoreRequestException::fromCore(trimmed, fallback);
}

} // namespace vorn::app
