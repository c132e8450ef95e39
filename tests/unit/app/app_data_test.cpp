/*
 * Feeds JSON of many shapes to AppData::fromJson and MyService::fromJson and checks what their
 * readers make of it: servers, user, traffic, announcement, expiry and reset day. Much of the
 * input is deliberately irregular, such as numbers held as text, null keys or JSON wrapped in a
 * string, and is expected to yield defaults instead of exceptions. Results that depend on the date
 * need both the time zone and the process clock pinned, the zone before any local date is
 * computed.
 */
#include "app/app_data.h"
#include "platform/async/clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"

#include <QLocale>
#include <gtest/gtest.h>
#include <time.h>

using namespace vorn::app;
using vorn::platform::ManualClock;
using vorn::platform::ScopedManualClock;

namespace {

// Pins the local time zone and the wall clock for one test.
class LocalTime {
public:
    // The member initialiser has already set TZ when the body runs, so tzset picks up the new
    // zone.
    explicit LocalTime(const char *zone) : _zone("TZ", zone) { tzset(); }
    ~LocalTime() { tzset(); }

    // Moves the process clock to the given local date-time.
    void setNow(ManualClock &clock, const QDateTime &local)
    {
        clock.setWallNow(vorn::platform::WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch())));
    }

private:
    vorn::test::ScopedEnv _zone;
};

// The result stands for a moment in the zone in force, so it is called after a LocalTime exists;
// the same arguments mean another instant in UTC than in Berlin.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

AppData dataWithUser(const Json &user)
{
    return AppData::fromJson(Json{{"user", user}});
}

} // namespace

TEST(AppData, UnwrapsPayloadsAtMostFourLevelsAndDecodesTextWrappers)
{
    const Json twoLevels = Json::parse(R"({"data": {"data": {"user": {"U": 5}, "servers": [{"name": "a"}]}}})");
    EXPECT_EQ(AppData::fromJson(twoLevels).servers().size(), 1u);

    // Five wrappers are one more than the limit, so the list inside is not reached and the result
    // is empty instead of an error.
    Json five = Json{{"servers", Json::array({Json{{"name", "deep"}}})}};
    for (int i = 0; i < 5; ++i)
        five = Json{{"data", five}};
    EXPECT_TRUE(AppData::fromJson(five).servers().empty());

    // A wrapper may also be called payload and hold its JSON as text.
    const Json textWrapper = Json{{"payload", R"({"servers": [{"name": "t"}]})"}};
    EXPECT_EQ(AppData::fromJson(textWrapper).servers().at(0).name, "t");

    // An empty wrapper is not entered, otherwise the servers beside it would be lost.
    const Json emptyWrapper = Json::parse(R"({"data": {}, "servers": [{"name": "here"}]})");
    EXPECT_EQ(AppData::fromJson(emptyWrapper).servers().at(0).name, "here");
}

TEST(AppData, FindsTheUserByKeyByOwnFieldsOrByDepthFirstSearch)
{
    EXPECT_EQ(AppData::fromJson(Json::parse(R"({"profile": {"x": 1}})")).user(), Json::parse(R"({"x": 1})"));
    // There is no user key here; the UUID field marks the root itself as the user, so its other
    // fields can be read.
    EXPECT_EQ(AppData::fromJson(Json::parse(R"({"UUID": "u", "z": 1})")).user().value("z", 0), 1);
    // The text under b, whose uuid is null, is passed over. The object under c then wins over e,
    // although e lies nearer to the root, because the search finishes a before it turns to e.
    const Json nested = Json::parse(R"({"a": {"b": "{\"uuid\": null}", "c": {"uuid": "found"}}, "e": {"U": 1}})");
    EXPECT_EQ(AppData::fromJson(nested).user().value("uuid", ""), "found");
    // Four levels below the root is the deepest the search goes.
    EXPECT_FALSE(AppData::fromJson(Json::parse(R"({"p": {"q": {"r": {"s": {"U": 1}}}}})")).user().empty());
    const Json tooDeep = Json::parse(R"({"p": {"q": {"r": {"s": {"t": {"U": 1}}}}}})");
    EXPECT_TRUE(AppData::fromJson(tooDeep).user().empty());
}

TEST(AppData, TrafficReadersFollowTheFirstPresentKey)
{
    struct Case {
        const char *user;
        int64_t total, upload, download, remaining;
        double progress;
    };
    // A key that is present wins even when it is null: U gives 0 and upload is not asked. In the
    // second row 1000000 - 1500 - 20 leaves 998480, a share of 0.99848. In the third, 30 + 90
    // exceeds 100 and the rest stops at 0. A total of 0 gives the share 0 without dividing. In the
    // last row 7.9 is cut to 7, while true and "x" read as 0.
    const Case cases[] = {
        {R"({"U": null, "upload": 500, "TransferEnable": 1000})", 1000, 0, 0, 1000, 1.0},
        {R"({"TransferEnable": "1,000,000", "u": "1.5e3", "d": " 20 "})", 1000000, 1500, 20, 998480, 0.99848},
        {R"({"TransferEnable": 100, "u": 30, "d": 90})", 100, 30, 90, 0, 0.0},
        {R"({"TransferEnable": 0, "u": 1, "d": 1})", 0, 1, 1, 0, 0.0},
        {R"({"transfer_enable": 7.9, "upload": true, "download": "x"})", 7, 0, 0, 7, 1.0},
    };
    for (const auto &c : cases) {
        const auto data = dataWithUser(Json::parse(c.user));
        EXPECT_EQ(data.transferEnableBytes(), c.total) << c.user;
        EXPECT_EQ(data.uploadBytes(), c.upload) << c.user;
        EXPECT_EQ(data.downloadBytes(), c.download) << c.user;
        EXPECT_EQ(data.remainingTrafficBytes(), c.remaining) << c.user;
        EXPECT_DOUBLE_EQ(data.remainingTrafficProgress(), c.progress) << c.user;
    }
}

TEST(AppData, ServersFromAListOrAnObjectSortedStably)
{
    // In an object the key gives the server's name, and a value that is no object is skipped.
    // Without a sort_order the id takes its place.
    const auto fromObject = AppData::fromJson(Json::parse(R"({"servers": {"Tokyo 1": {"id": 3}, "skip": 5}})"));
    ASSERT_EQ(fromObject.servers().size(), 1u);
    EXPECT_EQ(fromObject.servers()[0].name, "Tokyo 1");
    EXPECT_EQ(fromObject.servers()[0].id, 3);
    EXPECT_EQ(fromObject.servers()[0].sortOrder, 3);

    const auto fromList = AppData::fromJson(Json::parse(R"({"servers": [
        {"id": 9, "name": "b", "sort_order": 5}, "not an object", {"id": 4, "name": "a", "sort_order": "5"},
        {"id": 1, "name": ""}, {"id": "7.5", "name": "c", "show": false, "iso_code": null, "code": "jp"},
        {"id": 2, "name": "h", "show": 0}]})"));
    std::vector<int64_t> ids;
    for (const auto &s : fromList.servers())
        ids.push_back(s.id);
    // Two entries fall out: the text and the server with an empty name. The id "7.5" is no whole
    // number and reads as 0, so c sorts first, then h by its id 2. a and b share the order 5,
    // given once as text, and a (4) comes before b (9) against their order in the list.
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 2, 4, 9}));
    // Unlike the traffic keys, a null iso_code gives way to the next key, code.
    EXPECT_EQ(fromList.servers()[0].code, "jp");
    EXPECT_EQ(fromList.servers()[0].show, 1); // a boolean false leaves it visible
    // Of the four servers only h, with the number 0, is hidden.
    EXPECT_EQ(fromList.visibleServers().size(), 3u);

    // A text holding a JSON list gives no servers.
    EXPECT_TRUE(AppData::fromJson(Json{{"servers", R"([{"name": "x"}])"}}).servers().empty());
}

TEST(AppData, AnnouncementWithEmptyTextIsDropped)
{
    EXPECT_FALSE(AppData::fromJson(Json::parse(R"({"announcement": {"text": "  ", "url": "https://x"}})"))
                     .announcement()
                     .has_value());
    // The object may come as text, its keys in another case, and link may stand for url; both
    // values are trimmed.
    const auto data = AppData::fromJson(Json::parse(R"({"Announcement": "{\"Text\": \" hi \", \"link\": \" u \"}"})"));
    ASSERT_TRUE(data.announcement().has_value());
    EXPECT_EQ(data.announcement()->text, "hi");
    EXPECT_EQ(data.announcement()->url, "u");
}

TEST(AppData, ExpiryRules)
{
    ScopedManualClock clock;
    LocalTime zone("Europe/Berlin");
    // Half a second into 1 April: late enough for a service that lasted through 31 March to be
    // over, and early enough for one that ends at 00:00:01 to be still valid.
    zone.setNow(*clock, local(2025, 4, 1, 0, 0, 0, 500));
    const auto midnight = local(2025, 3, 31).toSecsSinceEpoch();
    const auto afterMidnight = local(2025, 3, 31, 0, 0, 1).toSecsSinceEpoch();
    const auto todayMidnightMs = local(2025, 4, 1).toMSecsSinceEpoch();
    MyService active;
    active.status = "Active";

    struct Case {
        Json user;
        QString due;
        bool expired;
    };
    // A time stamp at local midnight covers that whole day, any other one ends at its exact
    // second. With 0 or a negative stamp the due date is compared instead, and a due date that
    // cannot be read expires nothing.
    const Case cases[] = {
        {Json{{"ExpiredAt", nullptr}, {"enable", false}}, "", false}, // permanently valid wins
        {Json{{"enable", "False "}}, "", true},                       // disabled
        {Json{{"ExpiredAt", midnight}}, "", true},                    // midnight: valid the whole day, then over
        {Json{{"ExpiredAt", todayMidnightMs}}, "", false},            // 13 digits: milliseconds, today counts
        {Json{{"ExpiredAt", afterMidnight + 86400}}, "", false},
        {Json{{"ExpiredAt", 0}}, "2025-03-31 10:00:00", true}, // 0: the due date decides
        {Json{{"ExpiredAt", -5}}, "2025-04-01 10:00:00", false},
        {Json::object(), "<nil>", false},
        {Json::object(), "not a date", false},
    };
    for (const auto &c : cases) {
        MyService service = active;
        service.nextDueDate = c.due;
        EXPECT_EQ(dataWithUser(c.user).isExpired(service), c.expired) << c.user.dump() << " " << c.due.toStdString();
    }
    // The status alone ends a service, even with no expiry data, and the blank in front does not
    // hide it.
    MyService suspended;
    suspended.status = " Suspended";
    EXPECT_TRUE(dataWithUser(Json::object()).isExpired(suspended));

    // The limit itself still counts as valid: at 00:00:01.000 the service runs, one millisecond
    // later it is over.
    zone.setNow(*clock, local(2025, 4, 1, 0, 0, 1, 0));
    EXPECT_FALSE(dataWithUser(Json{{"ExpiredAt", afterMidnight + 86400}}).isExpired(active));
    zone.setNow(*clock, local(2025, 4, 1, 0, 0, 1, 1));
    EXPECT_TRUE(dataWithUser(Json{{"ExpiredAt", afterMidnight + 86400}}).isExpired(active));
}

TEST(AppData, NextResetDateInLocalTime)
{
    struct Case {
        QDate today;
        Json resetDay;
        std::optional<QDate> next;
        std::optional<int64_t> days;
    };
    // A day the month does not have becomes its last day, so 31 gives 30 April or 28 February.
    // Numbers may be text, and 5.7 is cut to 5. In Berlin 20 to 31 March spans 263 hours, as one
    // is lost to the clock change; dividing by 24 would give 10, so the days must be counted by
    // the calendar. Values outside 1 to 31, other text and null give no date.
    const Case cases[] = {
        {QDate(2025, 4, 15), 31, QDate(2025, 4, 30), 15},  // 30-day month
        {QDate(2025, 1, 31), "31", QDate(2025, 1, 31), 0}, // today
        {QDate(2025, 2, 15), 10, QDate(2025, 3, 10), 23},  // next month
        {QDate(2025, 2, 15), 31, QDate(2025, 2, 28), 13},
        {QDate(2025, 12, 20), 5.7, QDate(2026, 1, 5), 16}, // December rolls over
        {QDate(2025, 3, 20), 31, QDate(2025, 3, 31), 11},  // across the daylight-saving change
        {QDate(2025, 3, 20), 0, std::nullopt, std::nullopt},
        {QDate(2025, 3, 20), 32, std::nullopt, std::nullopt},
        {QDate(2025, 3, 20), "x", std::nullopt, std::nullopt},
        {QDate(2025, 3, 20), nullptr, std::nullopt, std::nullopt},
    };
    for (const char *zoneName : {"UTC", "Europe/Berlin"}) {
        for (const auto &c : cases) {
            ScopedManualClock clock;
            LocalTime zone(zoneName);
            // One in the afternoon shows that the time of day does not count: when the reset day
            // is today, the answer is today's midnight, already past, and 0 days.
            zone.setNow(*clock, QDateTime(c.today, QTime(13, 0), Qt::LocalTime));
            const auto data = dataWithUser(Json{{"reset_day", c.resetDay}});
            const auto next = data.nextResetDate();
            EXPECT_EQ(next.has_value(), c.next.has_value()) << zoneName << c.resetDay.dump();
            if (next && c.next) {
                EXPECT_EQ(next->date(), *c.next);
                EXPECT_EQ(next->time(), QTime(0, 0));
            }
            EXPECT_EQ(data.daysUntilNextReset(), c.days) << zoneName << " " << c.resetDay.dump();
        }
    }
}

TEST(MyService, RoundTripsInItsKeyOrderAndDerivesItsTexts)
{
    // A null access_token yields to the other spelling, and the id comes as text. Writing it back
    // gives a number and the single key access_token.
    const auto service = MyService::fromJson(Json::parse(
        R"({"accessToken": "t", "access_token": null, "id": "12", "domain": "d.example", "status": "Active",
            "service_name": "", "next_due_date": "2025-01-01"})"));
    EXPECT_EQ(service.accessToken, "t");
    EXPECT_TRUE(service.isSelectable());
    EXPECT_EQ(
        service.toJson().dump(),
        R"({"id":12,"domain":"d.example","status":"Active","service_name":"","next_due_date":"2025-01-01","access_token":"t"})");
    EXPECT_EQ(MyService::fromJson(service.toJson()), service);
    // The service name is empty, so the domain serves as title.
    EXPECT_EQ(service.title(), "d.example");
    EXPECT_EQ(service.subtitle(), "d.example · Active · 2025-01-01");

    MyService other = service;
    // The status is compared as it stands: " active" is refused where "Active" passed. An empty
    // status is accepted, but an id of 0 is not.
    for (const char *status : {" active", "pending"}) {
        other.status = status;
        EXPECT_FALSE(other.isSelectable()) << status;
    }
    other.status = "";
    EXPECT_TRUE(other.isSelectable());
    other.id = 0;
    EXPECT_FALSE(other.isSelectable());
}
