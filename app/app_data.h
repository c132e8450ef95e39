// The account's data as the UI code holds it: the user record, the sorted server
// list and an optional announcement (AppData), one server (AppServer), one
// purchased service (MyService), with tolerant readers for the many key names the
// account API uses and the values derived from them (traffic, expiry, reset day).
// Values are immutable once built; dates are local time from the process clock.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace vorn::app {

using Json = nlohmann::ordered_json;

class AppServer {
public:
    static AppServer fromJson(const Json &json, const QString &fallbackName = {});

    int64_t id = 0;
    QString name; // the tag handed to the core when connecting
    QString code; // the country code as sent, possibly empty
    int64_t show = 1;
    int64_t sortOrder = 0;

    // Country getters (country_names).
    QString flagCode() const;
    QString countryLabel(const QLocale &locale) const;
    QString nodeLabel() const;
};

class AppAnnouncement {
public:
    static AppAnnouncement fromJson(const Json &json);

    QString text;
    QString url;
};

class MyService {
public:
    static MyService fromJson(const Json &json);
    Json toJson() const;

    int64_t id = 0;
    QString domain;
    QString status;
    QString serviceName;
    QString nextDueDate;
    QString accessToken;

    bool isSelectable() const;
    QString title() const; // in the current language
    QString subtitle() const;

    bool operator==(const MyService &) const = default;
};

class AppData {
public:
    // Builds the value from the object the account service found in a reply.
    static AppData fromJson(const Json &json);

    const Json &user() const { return _user; }
    const std::vector<AppServer> &servers() const { return _servers; }
    const std::optional<AppAnnouncement> &announcement() const { return _announcement; }

    std::vector<AppServer> visibleServers() const;
    std::optional<QDateTime> expiredAt() const;
    bool isPermanentlyValid() const;
    bool isAccountDisabled() const;
    bool isExpired(const MyService &service) const;
    int64_t transferEnableBytes() const;
    int64_t uploadBytes() const;
    int64_t downloadBytes() const;
    int64_t remainingTrafficBytes() const;
    double remainingTrafficProgress() const;
    std::optional<int64_t> resetDay() const;
    std::optional<QDateTime> nextResetDate() const;
    std::optional<int64_t> daysUntilNextReset() const;

    static bool isInactiveServiceStatus(const QString &status);
    static bool isPastExpiryDate(const QDateTime &date);
    static bool hasUserFields(const Json &map);

private:
    Json _user = Json::object();
    std::vector<AppServer> _servers;
    std::optional<AppAnnouncement> _announcement;
};

// Readers shared with the account service.
namespace app_data_readers {
// An object unchanged; a text holding a JSON object decoded; anything else empty.
Json readMap(const Json &value);
// The value of the first key that the object contains (even when null).
const Json *firstPresent(const Json &object, std::initializer_list<const char *> keys);
// The first key whose value is present and not null.
const Json *firstNonNull(const Json &object, std::initializer_list<const char *> keys);
// The text form of a value as a QString.
QString textForm(const Json &value);
// The current local date-time of the process clock.
QDateTime localNow();
// The first space-separated word of a service's next due date as a local date
// and time; nothing when it is empty, "<nil>" or not a date.
std::optional<QDateTime> parseDueDate(const QString &nextDueDate);
} // namespace app_data_readers

} // namespace vorn::app
