/*
 * Builds an account snapshot from loosely shaped JSON and derives traffic, expiry and reset values
 * from it on demand. AppData::fromJson unwraps the payload, finds the user record, then takes
 * servers and the announcement from the same unwrapped root. The user record stays raw JSON, and
 * the getters look up the accepted key spellings at each call, so a missing field becomes a
 * default or an empty result there. Expiry and reset answers also depend on the process clock and
 * can change while the data does not.
 */
#include "app/app_data.h"

#include "app/l10n_ext.h"
#include "platform/async/clock.h"
#include "platform/numbers.h"

#include <algorithm>
#include <cmath>

namespace vorn::app {

using platform::Blanks;

namespace app_data_readers {

Json readMap(const Json &value)
{
    if (value.is_object())
        return value;
    if (value.is_string()) {
        const auto text = std::string(platform::trimBlanks(value.get<std::string>()));
        if (text.empty())
            return Json::object();
        const auto parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            return parsed;
    }
    // Callers test the result for emptiness, so an array, a number, malformed text and a real {}
    // all mean the same to them: nothing usable.
    return Json::object();
}

// The order of the keys is their priority. A null under an earlier key ends the search, which lets
// isPermanentlyValid tell a null expiry from an absent one. The returned pointer leads into the
// object and must not outlive it.
const Json *firstPresent(const Json &object, std::initializer_list<const char *> keys)
{
    if (!object.is_object())
        return nullptr;
    for (const char *key : keys) {
        const auto it = object.find(key);
        if (it != object.end())
            return &*it;
    }
    return nullptr;
}

// Unlike firstPresent, this passes over nulls: with "iso_code" null and "code" set to "US", a
// search for both in that order reaches "US".
const Json *firstNonNull(const Json &object, std::initializer_list<const char *> keys)
{
    if (!object.is_object())
        return nullptr;
    for (const char *key : keys) {
        const auto it = object.find(key);
        if (it != object.end() && !it->is_null())
            return &*it;
    }
    return nullptr;
}

QString textForm(const Json &value)
{
    return QString::fromStdString(platform::jsonTextForm(value));
}

std::optional<QDateTime> parseDueDate(const QString &nextDueDate)
{
    const QString due = nextDueDate.trimmed();
    if (due.isEmpty() || due == QLatin1String("<nil>"))
        return std::nullopt;
    // A date followed by a space and a time is cut down to the date. A form joined by "T" has no
    // space, so it stays whole and keeps its time.
    const QString datePart = due.section(QLatin1Char(' '), 0, 0);
    const QDateTime parsed = QDateTime::fromString(datePart, Qt::ISODateWithMs);
    // A text with a zone offset names an instant, and its local calendar day may differ from the
    // written one. Converting here means callers compare local days.
    if (parsed.isValid())
        return parsed.toLocalTime();
    const QDate date = QDate::fromString(datePart, Qt::ISODate);
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime(0, 0), Qt::LocalTime);
}

// Expiry and reset calculations both take the current time from here, which keeps them on one time
// source.
QDateTime localNow()
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::processClock().wallNow().time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::LocalTime);
}

} // namespace app_data_readers

using namespace app_data_readers;

namespace {

constexpr std::initializer_list<const char *> kPayloadKeys = {"data",    "Data",    "app_data", "appData",
                                                              "AppData", "payload", "Payload"};
constexpr std::initializer_list<const char *> kUserKeys = {
    "user", "User", "vorn_user", "vornUser", "VornUser", "current_user", "currentUser", "profile", "Profile"};
constexpr std::initializer_list<const char *> kServerListKeys = {"servers", "Servers", "server_list", "serverList"};
constexpr std::initializer_list<const char *> kExpiryKeys = {"ExpiredAt", "expired_at", "expiredAt"};
constexpr std::initializer_list<const char *> kTotalKeys = {
    "TransferEnable", "TransferEnableBytes", "transfer_enable", "transfer_enable_bytes",
    "transferEnable", "transferEnableBytes", "total_traffic",   "totalTraffic"};

constexpr std::initializer_list<const char *> kUserFieldKeys = {"TransferEnable",
                                                                "TransferEnableBytes",
                                                                "transfer_enable",
                                                                "transfer_enable_bytes",
                                                                "transferEnable",
                                                                "transferEnableBytes",
                                                                "UUID",
                                                                "Uuid",
                                                                "uuid",
                                                                "SubscribeToken",
                                                                "subscribe_token",
                                                                "subscribeToken",
                                                                "WhmHostingID",
                                                                "WhmHostingId",
                                                                "WHMHostingID",
                                                                "WHMHostingId",
                                                                "whm_hosting_id",
                                                                "whmhosting_id",
                                                                "whmHostingID",
                                                                "whmHostingId",
                                                                "hosting_id",
                                                                "hostingId",
                                                                "service_id",
                                                                "serviceId",
                                                                "U",
                                                                "u",
                                                                "D",
                                                                "d"};

// Bounds how many nested payload wrappers AppData::fromJson peels off.
constexpr int kMaxUnwrap = 4;
constexpr int kMaxUserSearchDepth = 4;
// The largest raw timestamp still read as seconds; anything above it is taken as milliseconds.
constexpr int64_t kSecondsLimit = 100000000000LL;

// Whole integer from the text form of a value, else nothing ("7" and 7 give 7; 7.5 gives nothing).
std::optional<int64_t> textFormInteger(const Json *value)
{
    if (value == nullptr)
        return std::nullopt;
    return platform::parseInteger(platform::jsonTextForm(*value));
}

QString textFormOrEmpty(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return textForm(*it);
}

// Reads a byte count from a number or a text, with 0 for a missing, null or unreadable value.
// Callers therefore cannot tell an absent count from a real zero.
int64_t readInt(const Json *value)
{
    if (value == nullptr || value->is_null())
        return 0;
    if (value->is_number_integer())
        return value->get<int64_t>();
    if (value->is_number_unsigned())
        return platform::doubleToInteger(value->get<double>()).value_or(0);
    if (value->is_number_float())
        return platform::doubleToInteger(value->get<double>()).value_or(0);
    std::string text(platform::trimBlanks(platform::jsonTextForm(*value)));
    // Grouping commas are dropped before parsing, so "1,024" becomes 1024.
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    // The integer reading comes first because a double holds whole numbers exactly only up to
    // 2^53; a large count sent as text would lose digits on the decimal path.
    if (const auto integer = platform::parseInteger(text))
        return *integer;
    if (const auto decimal = platform::parseDecimal(text))
        return platform::doubleToInteger(*decimal).value_or(0);
    return 0;
}

std::optional<QDateTime> readUnixTime(const Json *value)
{
    if (value == nullptr)
        return std::nullopt;
    std::optional<int64_t> raw;
    if (value->is_number_integer())
        raw = value->get<int64_t>();
    else if (value->is_number())
        raw = platform::doubleToInteger(value->get<double>());
    else if (value->is_string())
        raw = platform::parseInteger(value->get<std::string>());
    // Zero and negative values mean no date, so a 0 does not turn into an expiry at the start of
    // the Unix epoch.
    if (!raw || *raw <= 0)
        return std::nullopt;
    int64_t ms = *raw;
    // 1700000000 is within the limit and becomes 1700000000000 ms, while 1700000000000 is above it
    // and stays as it is. The product cannot overflow, since the limit times 1000 is only 10^14.
    if (*raw <= kSecondsLimit)
        ms = *raw * 1000;
    // QDateTime covers far more than any real expiry; keep well inside its range.
    constexpr int64_t kMaxMs = 8640000000000000LL;
    if (ms > kMaxMs)
        return std::nullopt;
    const auto date = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// Depth-first search for a map with user fields, at most kMaxUserSearchDepth levels below the root.
std::optional<Json> searchUser(const Json &map, int depth)
{
    if (depth > kMaxUserSearchDepth)
        return std::nullopt;
    for (const auto &[key, value] : map.items()) {
        (void)key;
        // Children that are JSON text are decoded too, so a user record sent as a string is found.
        // Arrays and plain values come back empty and are skipped, so the search does not enter
        // arrays.
        const Json child = readMap(value);
        if (child.empty())
            continue;
        if (AppData::hasUserFields(child))
            return child;
        // The whole subtree of one child is searched before its next sibling, so a deep match
        // under an earlier key wins over a shallow one under a later key.
        if (auto found = searchUser(child, depth + 1))
            return found;
    }
    return std::nullopt;
}

QDateTime startOfDay(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::LocalTime);
}

} // namespace

AppServer AppServer::fromJson(const Json &json, const QString &fallbackName)
{
    AppServer server;
    server.id = textFormInteger(firstPresent(json, {"id"})).value_or(0);
    const Json *name = firstPresent(json, {"name"});
    // The fallback is the key of the server in a map-shaped list. Entries of an array have none
    // and get an empty name, which AppData::fromJson later filters out.
    server.name = (name == nullptr || name->is_null()) ? fallbackName : textForm(*name);
    if (const Json *code = firstNonNull(json, {"iso_code", "isoCode", "code"}))
        server.code = textForm(*code);
    // A server that says nothing about its visibility is shown.
    server.show = textFormInteger(firstPresent(json, {"show"})).value_or(1);
    // Without an explicit order the id takes its place: id 7 sorts as 7, among the explicit orders
    // of other servers.
    server.sortOrder = textFormInteger(firstPresent(json, {"sort_order"})).value_or(server.id);
    return server;
}

AppAnnouncement AppAnnouncement::fromJson(const Json &json)
{
    AppAnnouncement announcement;
    const Json *text = firstPresent(json, {"text", "Text"});
    const Json *url = firstPresent(json, {"url", "URL", "link", "Link"});
    if (text != nullptr && !text->is_null())
        announcement.text = textForm(*text).trimmed();
    if (url != nullptr && !url->is_null())
        announcement.url = textForm(*url).trimmed();
    return announcement;
}

MyService MyService::fromJson(const Json &json)
{
    MyService service;
    if (!json.is_object())
        return service;
    service.id = textFormInteger(firstPresent(json, {"id"})).value_or(0);
    service.domain = textFormOrEmpty(json, "domain");
    service.status = textFormOrEmpty(json, "status");
    service.serviceName = textFormOrEmpty(json, "service_name");
    service.nextDueDate = textFormOrEmpty(json, "next_due_date");
    if (const Json *token = firstNonNull(json, {"access_token", "accessToken"}))
        service.accessToken = textForm(*token);
    return service;
}

// Each key written here is one that fromJson reads, so the two must change together for a service
// to survive a round trip.
Json MyService::toJson() const
{
    Json json = Json::object();
    json["id"] = id;
    json["domain"] = domain.toStdString();
    json["status"] = status.toStdString();
    json["service_name"] = serviceName.toStdString();
    json["next_due_date"] = nextDueDate.toStdString();
    json["access_token"] = accessToken.toStdString();
    return json;
}

bool MyService::isSelectable() const
{
    // An id of 0 is what fromJson gives when the id is missing or not an integer, so such a
    // service cannot be selected. An empty status counts as active. The comparison ignores case
    // but not surrounding blanks.
    return id >= 1 && !accessToken.isEmpty() &&
           (status.isEmpty() || status.compare(QStringLiteral("active"), Qt::CaseInsensitive) == 0);
}

QString MyService::title() const
{
    if (!serviceName.isEmpty())
        return serviceName;
    if (!domain.isEmpty())
        return domain;
    return (!appL10n().isChinese() ? QStringLiteral("Service #") : QStringLiteral("服务 #")) + QString::number(id);
}

QString MyService::subtitle() const
{
    QStringList parts;
    // Empty parts are left out before joining, so no separator stands next to a gap.
    for (const QString *part : {&domain, &status, &nextDueDate})
        if (!part->isEmpty())
            parts << *part;
    return parts.join(QStringLiteral(" · "));
}

AppData AppData::fromJson(const Json &json)
{
    AppData data;
    // 1. Payload root.
    Json root = json.is_object() ? json : Json::object();
    // Each pass replaces the root with the object found under a payload key:
    // {"data":{"data":{"user":{}}}} takes two passes. A null or unusable wrapper ends the loop and
    // keeps the current level as the root.
    for (int level = 0; level < kMaxUnwrap; ++level) {
        const Json *wrapped = firstPresent(root, kPayloadKeys);
        if (wrapped == nullptr)
            break;
        Json inner = readMap(*wrapped);
        if (inner.empty() || inner == root)
            break;
        // The inner value is a copy, so the root can be overwritten although the wrapper pointer
        // leads into it. That pointer must not be used after this.
        root = std::move(inner);
    }

    // 2. User object.
    Json user = Json::object();
    // The user record is sought from the most explicit place to the least: a known key, then the
    // root itself, then a search of nested objects. The later places are tried only when the
    // earlier ones yield an empty object.
    if (const Json *userValue = firstPresent(root, kUserKeys))
        user = readMap(*userValue);
    if (user.empty()) {
        if (hasUserFields(root))
            user = root;
        else if (auto found = searchUser(root, 1))
            user = std::move(*found);
    }
    data._user = std::move(user);

    // 3. Servers.
    if (const Json *list = firstPresent(root, kServerListKeys)) {
        // The list may be a map from name to server or an array. {"A":{"id":3}} gives a server
        // with id 3 named "A" unless the entry carries its own name. Entries that are not objects
        // are ignored in both shapes.
        const Json asMap = readMap(*list);
        if (!asMap.empty()) {
            for (const auto &[key, value] : asMap.items())
                if (value.is_object())
                    data._servers.push_back(AppServer::fromJson(value, QString::fromStdString(key)));
        } else if (list->is_array()) {
            for (const auto &item : *list)
                if (item.is_object())
                    data._servers.push_back(AppServer::fromJson(item));
        }
    }
    // The name is the tag used for connecting, so an entry without one is of no use.
    std::erase_if(data._servers, [](const AppServer &server) { return server.name.isEmpty(); });
    // Orders by sort order, then id: (order 2, id 1), (order 1, id 9), (order 1, id 4) become ids
    // 4, 9, 1. Entries equal in both keep the order of the reply.
    std::stable_sort(data._servers.begin(), data._servers.end(), [](const AppServer &a, const AppServer &b) {
        return a.sortOrder != b.sortOrder ? a.sortOrder < b.sortOrder : a.id < b.id;
    });

    // 4. Announcement.
    if (const Json *value = firstPresent(root, {"announcement", "Announcement"})) {
        const Json map = readMap(*value);
        if (!map.empty()) {
            auto announcement = AppAnnouncement::fromJson(map);
            // An announcement with a link but no text is dropped.
            if (!announcement.text.isEmpty())
                data._announcement = std::move(announcement);
        }
    }
    return data;
}

// Returns copies in the sorted order of the full list; any non-zero flag counts as visible.
std::vector<AppServer> AppData::visibleServers() const
{
    std::vector<AppServer> visible;
    std::copy_if(_servers.begin(), _servers.end(), std::back_inserter(visible),
                 [](const AppServer &server) { return server.show != 0; });
    return visible;
}

std::optional<QDateTime> AppData::expiredAt() const
{
    return readUnixTime(firstPresent(_user, kExpiryKeys));
}

bool AppData::isPermanentlyValid() const
{
    // Only a key that is present with null means no expiry. An absent key is merely unknown, and
    // isExpired then goes on to its other tests.
    const Json *value = firstPresent(_user, kExpiryKeys);
    return value != nullptr && value->is_null();
}

// An account counts as enabled unless the field clearly says otherwise: false, a number that
// converts to 0, or the text "0" or "false". Missing, null and unconvertible values leave it
// enabled.
bool AppData::isAccountDisabled() const
{
    const Json *value = firstPresent(_user, {"enable", "Enable"});
    if (value == nullptr || value->is_null())
        return false;
    if (value->is_boolean())
        return !value->get<bool>();
    if (value->is_number())
        return platform::doubleToInteger(value->get<double>()).value_or(1) == 0;
    if (value->is_string()) {
        const QString text = QString::fromStdString(value->get<std::string>()).trimmed().toLower();
        return text == QLatin1String("0") || text == QLatin1String("false");
    }
    return false;
}

bool AppData::isInactiveServiceStatus(const QString &status)
{
    static const QStringList inactive = {"expired", "suspended", "terminated", "cancelled", "canceled", "fraud"};
    return inactive.contains(status.trimmed().toLower());
}

bool AppData::isPastExpiryDate(const QDateTime &date)
{
    // The expiry day itself is still valid in full; the date is past only after its last local
    // millisecond.
    const QDateTime endOfDay(date.toLocalTime().date(), QTime(23, 59, 59, 999), Qt::LocalTime);
    return localNow() > endOfDay;
}

bool AppData::isExpired(const MyService &service) const
{
    // The order decides conflicts: an explicit null expiry wins even over a disabled account or a
    // suspended service, and those two win over an expiry date still ahead.
    if (isPermanentlyValid())
        return false;
    if (isAccountDisabled())
        return true;
    if (isInactiveServiceStatus(service.status))
        return true;
    if (const auto expiry = expiredAt()) {
        const QTime time = expiry->time();
        // Local midnight is read as a date without a time, so the service lasts through that day.
        // An expiry at 00:00 is still valid at 18:00, whereas one at 10:30 ends right after 10:30.
        if (time == QTime(0, 0, 0, 0))
            return isPastExpiryDate(*expiry);
        return localNow() > *expiry;
    }
    // The service's due date matters only when the account has no readable expiry. If it cannot be
    // read either, the service is not expired.
    const auto due = app_data_readers::parseDueDate(service.nextDueDate);
    return due && isPastExpiryDate(*due);
}

int64_t AppData::transferEnableBytes() const
{
    return readInt(firstPresent(_user, kTotalKeys));
}

int64_t AppData::uploadBytes() const
{
    return readInt(firstPresent(_user, {"U", "u", "upload", "upload_bytes"}));
}

int64_t AppData::downloadBytes() const
{
    return readInt(firstPresent(_user, {"D", "d", "download", "download_bytes"}));
}

int64_t AppData::remainingTrafficBytes() const
{
    // Saturating: byte counts from the service may be anything.
    const auto sat = [](int64_t a, int64_t b) {
        int64_t r = 0;
        // An addition overflows only when both operands have the same sign, so the sign of one
        // tells which end to saturate to.
        return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
    };
    const int64_t used = sat(uploadBytes(), downloadBytes());
    int64_t remaining = 0;
    // Subtracting a negative amount can only overflow upwards, and a positive one only downwards.
    if (__builtin_sub_overflow(transferEnableBytes(), used, &remaining))
        remaining = used < 0 ? INT64_MAX : INT64_MIN;
    // Overuse shows as nothing left: a total of 100 with 30 up and 90 down gives -20, reported as
    // 0.
    return remaining < 1 ? 0 : remaining;
}

double AppData::remainingTrafficProgress() const
{
    const int64_t total = transferEnableBytes();
    // Also keeps the division below from dividing by zero.
    if (total < 1)
        return 0.0;
    const double progress = static_cast<double>(remainingTrafficBytes()) / static_cast<double>(total);
    // With 25 of 100 used this is 0.75. The upper bound matters when a negative usage count makes
    // the remainder larger than the total.
    return std::clamp(progress, 0.0, 1.0);
}

// Returns the day as sent, without a range check; nextResetDate rejects values outside 1 to 31.
std::optional<int64_t> AppData::resetDay() const
{
    const Json *value = firstPresent(_user, {"reset_day", "ResetDay", "resetDay"});
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<int64_t>();
    if (value->is_number())
        return platform::doubleToInteger(value->get<double>());
    return platform::parseInteger(platform::trimBlanks(platform::jsonTextForm(*value)));
}

std::optional<QDateTime> AppData::nextResetDate() const
{
    const auto day = resetDay();
    if (!day || *day < 1 || *day > 31)
        return std::nullopt;
    const QDate today = localNow().date();
    const QDate monthStart(today.year(), today.month(), 1);
    // A day the month does not have moves to its last day, so 31 becomes 30 in a 30-day month.
    const QDate candidate(today.year(), today.month(), std::min<int>(*day, monthStart.daysInMonth()));
    if (!candidate.isValid())
        return std::nullopt;
    // Today counts, so on the reset day itself the answer is today and daysUntilNextReset gives 0.
    if (today <= candidate)
        return startOfDay(candidate);
    const QDate nextMonth = monthStart.addMonths(1);
    // Clamps the original day afresh instead of reusing the candidate's. With reset day 30 and
    // today the 31st of January, the result is the last day of February; a shortened day is not
    // carried into a longer month.
    const QDate next(nextMonth.year(), nextMonth.month(), std::min<int>(*day, nextMonth.daysInMonth()));
    if (!next.isValid())
        return std::nullopt;
    return startOfDay(next);
}

std::optional<int64_t> AppData::daysUntilNextReset() const
{
    const auto next = nextResetDate();
    if (!next)
        return std::nullopt;
    // Calendar days, so that a daylight-saving change in between does not cost a day.
    return std::max<int64_t>(0, localNow().date().daysTo(next->date()));
}

// Used both for the payload root and for each nested object in the search. The first listed key
// that is present settles the answer.
bool AppData::hasUserFields(const Json &map)
{
    const Json *value = firstPresent(map, kUserFieldKeys);
    return value != nullptr && !value->is_null();
}

} // namespace vorn::app
