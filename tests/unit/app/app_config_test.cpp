/*
 * Tests the customer service link of AppConfigStore and the update check of UpdateService against
 * a scripted core. Each step sets the reply of the next request, runs the task to its end, and
 * then looks at the stored link, the messages, the log or the request that went out. The link
 * outlives a single load, so the steps of the config tests build on each other and their order
 * matters, while the update cases each stand alone.
 */
#include "app/app_config.h"
#include "app/update_service.h"
#include "platform/debug_log.h"
#include "tests/unit/app/service_fixture.h"

using namespace vorn::app;
using vorn::platform::ScriptedAnswer;
using vorn::test::Language;
using vorn::test::runTask;
using vorn::test::ServiceTest;

namespace {

struct AppConfigTest : ServiceTest {
    // The store is one instance for the whole process. Resetting it at both ends keeps a link from
    // an earlier test out of this one, and this test's link out of the next.
    AppConfigTest() { AppConfigStore::instance().resetForTesting(); }
    ~AppConfigTest() override { AppConfigStore::instance().resetForTesting(); }

    QString link() const { return AppConfigStore::instance().config().customerServiceUrl; }
};

} // namespace

// A successful reply replaces the link, a failed load keeps the old one, and a successful reply
// without a usable link clears it.
TEST_F(AppConfigTest, LoadKeepsOrReplacesTheLink)
{
    vorn::platform::DebugCapture capture;
    // A code given as the text "0" counts as success too, and the blanks around the link are
    // trimmed.
    answerRequest(200, R"({"code":"0","data":{"customer_service_url":"  https://help.example/chat  "}})");
    runTask(AppConfigStore::instance().load());
    EXPECT_EQ(core.methods(), (std::vector<std::string>{"startup", "request"}));
    EXPECT_EQ(lastRequestArgument("path"), "/v1/app/config");
    EXPECT_EQ(lastRequestArgument("method"), "GET");
    EXPECT_EQ(link(), "https://help.example/chat");

    // Status 200 is not enough: a code other than 0 fails the load. The log line still names the
    // HTTP status.
    answerRequest(200, R"({"code":1,"data":{"customer_service_url":"https://other"}})");
    runTask(AppConfigStore::instance().load());
    EXPECT_EQ(link(), "https://help.example/chat");
    EXPECT_TRUE(capture.contains("[AppConfig] load failed: status=200"));

    answerRequest(503, "");
    runTask(AppConfigStore::instance().load());
    EXPECT_TRUE(capture.contains("[AppConfig] load failed: status=503"));
    core.answerOnce("request", ScriptedAnswer::error("failed", "失败"));
    runTask(AppConfigStore::instance().load()); // never fails
    EXPECT_TRUE(capture.contains("[AppConfig] load failed: 失败"));
    EXPECT_EQ(link(), "https://help.example/chat");

    // A number where the link should be reads as no link, but the reply itself is a success, so
    // the link kept so far is cleared.
    answerRequest(200, R"({"code":0,"data":{"customer_service_url":5}})");
    runTask(AppConfigStore::instance().load());
    EXPECT_EQ(link(), "");
    // Stores a link first; without it the link would already be empty and the check after the
    // reply without data would prove nothing.
    answerRequest(200, R"({"code":0,"data":{"customer_service_url":"x"}})");
    runTask(AppConfigStore::instance().load());
    answerRequest(200, R"({"code":0})");
    runTask(AppConfigStore::instance().load());
    EXPECT_EQ(link(), "");
}

TEST_F(AppConfigTest, OpensOnlyWebLinksOfTheCustomerService)
{
    Language english(QLocale::English);
    struct Case {
        const char *link;
        bool opens;
        const char *message; // nullptr: none
    };
    const Case cases[] = {
        {"", false, "Customer service link is not configured"},
        {"https://help.example/chat?x=1", true, nullptr},
        {"HTTP://help.example", true, nullptr},
        {"file:///etc/passwd", false, "Invalid customer service link"},
        {"javascript:alert(1)", false, "Invalid customer service link"},
        {"help.example/chat", false, "Invalid customer service link"},
        {"https://", false, "Invalid customer service link"},
    };
    for (const auto &c : cases) {
        // The reply has no code at all, which passes as success, as the opened links below show.
        answerRequest(200, Json{{"data", {{"customer_service_url", c.link}}}}.dump());
        runTask(AppConfigStore::instance().load());
        // The opener's list grows over the cases, so each case is measured against the size before
        // it.
        const size_t before = opener->opened().size();
        QStringList messages;
        const bool opened = AppConfigStore::instance().openCustomerService([&](const QString &m) { messages << m; });
        EXPECT_EQ(opened, c.opens) << c.link;
        EXPECT_EQ(opener->opened().size(), before + (c.opens ? 1 : 0)) << c.link;
        // For a link that opens, the empty list also demands that the callback was not called.
        EXPECT_EQ(messages, c.message ? QStringList{QString::fromUtf8(c.message)} : QStringList{}) << c.link;
    }
    // The link is valid this time and the opener itself refuses, which has a message of its own.
    opener->setAnswer(false);
    Language chinese(QLocale::Chinese);
    answerRequest(200, R"({"data":{"customer_service_url":"https://help.example"}})");
    runTask(AppConfigStore::instance().load());
    QStringList messages;
    EXPECT_FALSE(AppConfigStore::instance().openCustomerService([&](const QString &m) { messages << m; }));
    EXPECT_EQ(messages, QStringList{"无法打开客服页面"});
}

using UpdateServiceTest = ServiceTest;

TEST_F(UpdateServiceTest, EncodesTheVersionAsAUriComponent)
{
    // Letters, digits and the marks !~*'()_-. stay as they are; other characters become one %XX
    // per UTF-8 byte, so 中 turns into the three groups %E4%B8%AD.
    EXPECT_EQ(UpdateService::encodeUriComponent("1.0 (beta)!~*'_-."), "1.0%20(beta)!~*'_-.");
    EXPECT_EQ(UpdateService::encodeUriComponent("1&x=2/中"), "1%26x%3D2%2F%E4%B8%AD");
    EXPECT_EQ(UpdateService::versionPath("2.0 rc"), "/v1/app/version?platform=macos&version=2.0%20rc");

    answerRequest(200, R"({"code":0,"data":{"update_available":false}})");
    runTask(UpdateService::checkForUpdates());
    EXPECT_EQ(lastRequestArgument("path"), UpdateService::versionPath(UpdateService::appVersion()).toStdString());
    EXPECT_EQ(lastRequestArgument("method"), "GET");
    EXPECT_FALSE(UpdateService::appVersion().isEmpty());
}

TEST_F(UpdateServiceTest, ReadsTheServiceVerdictAndFlags)
{
    Language english(QLocale::English);
    struct Case {
        int status;
        const char *body;
        UpdateCheckResult expected;
        const char *failure; // nullptr: success
    };
    // Only a JSON true announces an update: the text "true" and the number 1 do not, and then the
    // download link and the force flag are dropped while the version stays. The force flag is read
    // more loosely: "1", " TRUE " and 2 set it, "yes" and 0 do not. A failure shows the trimmed
    // message of the reply, or a general text when that is missing or unreadable.
    const Case cases[] = {
        {200,
         R"({"code":0,"data":{"latest_version":" 2.0 ","download_url":" https://d/x ","update_available":true,"force_update":"1"}})",
         {true, "2.0", "https://d/x", true},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":true,"force_update":" TRUE "}})",
         {true, "2.0", "https://d", true},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":true,"force_update":2}})",
         {true, "2.0", "https://d", true},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":true,"force_update":"yes"}})",
         {true, "2.0", "https://d", false},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":true,"force_update":0}})",
         {true, "2.0", "https://d", false},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":"true","force_update":true}})",
         {false, "2.0", "", false},
         nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"https://d","update_available":1}})",
         {false, "2.0", "", false},
         nullptr},
        {200, R"({"code":0,"data":[]})", {}, nullptr},
        {200,
         R"({"data":{"latest_version":"2.0","download_url":"  ","update_available":true}})",
         {},
         "Update available, but download URL is not configured"},
        {500, R"({"code":500,"message":"  维护中  "})", {}, "维护中"},
        {200, R"({"code":"3","message":" "})", {}, "Update check failed. Please try again later."},
        {404, "not json", {}, "Update check failed. Please try again later."},
    };
    for (const auto &c : cases) {
        answerRequest(c.status, c.body);
        try {
            const UpdateCheckResult result = runTask(UpdateService::checkForUpdates());
            EXPECT_EQ(c.failure, nullptr) << c.body;
            EXPECT_EQ(result, c.expected) << c.body;
        } catch (const UpdateCheckException &e) {
            // Stops the test before a null failure text would be compared, in case a reply that
            // should succeed throws.
            ASSERT_NE(c.failure, nullptr) << c.body;
            EXPECT_EQ(e.message(), QString::fromUtf8(c.failure)) << c.body;
        }
    }
    // A broken envelope is the core bridge's failure.
    core.answerOnce("request", ScriptedAnswer::value("[]"));
    EXPECT_THROW(runTask(UpdateService::checkForUpdates()), CoreRequestException);
}
