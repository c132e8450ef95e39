// The UI code's one client of the core: every core operation is one static
// asynchronous operation that sends one method on "vornapp/core" and turns the
// answer into a value or a CoreRequestException. Also the parsers of the core's
// answers: the "request" envelope, the connection state, the action reply and
// the latency reply.
#pragma once

#include "app/kit/errors.h"
#include "platform/async/clock.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <optional>
#include <string>

namespace vorn::platform {
class BinaryMessenger;
}

namespace vorn::app {

using Json = nlohmann::ordered_json;

// A failure of a core operation. Its message is a finished user-facing text, so
// the screens show it as the kit's error of kind coreRequest.
class CoreRequestException : public kit::UserFacingError {
public:
    explicit CoreRequestException(QString message);
    // "Core request error: " / "Core 请求异常: " + message, in the current language.
    QString toString() const;

    // The sanitised form of a core or host text, with the fallback for unsafe texts.
    static CoreRequestException fromCore(const std::optional<QString> &raw, const QString &fallback);
};

struct CoreRequestResponse {
    int64_t statusCode = 0;
    QString body;
    std::map<QString, QString> headers;

    static CoreRequestResponse fromRawJson(const QString &raw);
    static CoreRequestResponse fromJson(const Json &json);
};

struct CoreConnectionState {
    QString selectTag;
    QString status;
    bool connected = false;
    QString statusText;
    std::optional<QString> error; // already sanitised

    static CoreConnectionState fromRaw(const QString &raw);
    static CoreConnectionState fromJson(const Json &json);
};

class CoreRequest {
public:
    static bool isStarted();

    static QCoro::Task<> startup();
    static QCoro::Task<CoreRequestResponse> request(QString path, QString method = QStringLiteral("GET"),
                                                    std::optional<Json> body = std::nullopt);
    static QCoro::Task<QString> setAccessToken(QString token);
    static QCoro::Task<QString> getForceAppData();
    static QCoro::Task<> connect(QString tag, QString mode, int port);
    static QCoro::Task<> setTagAndMode(QString tag, QString mode, int port);
    static QCoro::Task<> stop();
    static QCoro::Task<CoreConnectionState> getState();
    static QCoro::Task<CoreConnectionState> waitForConnection();
    static QCoro::Task<CoreConnectionState> waitForDisconnection(platform::Duration limit);
    static QCoro::Task<int64_t> probeServerLatency(QString tag);
    static QCoro::Task<> setDirectDomains(QStringList domains);
    static QCoro::Task<> setProxyDomains(QStringList domains);
    static QCoro::Task<> setDirectIPs(QStringList ips);
    static QCoro::Task<> setProxyIPs(QStringList ips);
    static QCoro::Task<> setAllowLAN(bool allow);

    // The action-reply check: throws CoreRequestException for a failed reply.
    static void ensureCoreActionSucceeded(const std::optional<QString> &reply, const QString &method);
    // The latency reply's milliseconds; throws CoreRequestException.
    static int64_t parseLatencyResponse(const std::optional<QString> &reply);

    // The messenger the bridge sends on (the UI end of the process's channels by default).
    static void setMessenger(platform::BinaryMessenger *messenger);
    // Clears the started flag. For tests.
    static void resetForTesting();
};

} // namespace vorn::app
