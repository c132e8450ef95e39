/*
 * Checks how core calls are guarded, sent and polled, and how raw replies and error texts become
 * typed results or user-facing messages. The sanitizer and parser tests call static functions
 * directly, with no channel. The fixture tests script replies on a fake channel, start a
 * coroutine, pump events or step a manual clock until it is done, then read the result or rethrown
 * failure through its outcome. Expected texts depend on the application language, so tests that
 * compare them pin one first. The started flag is static state shared between tests, hence the
 * reset around each fixture test.
 */
#include "app/app_timings.h"
#include "app/core_error_sanitizer.h"
#include "app/core_request.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"

#include "language_pin.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::platform::ScriptedAnswer;
using vorn::platform::ScriptedChannel;
using vorn::test::processEventsUntil;
using vorn::test::start;

namespace {

// The pin lasts as long as this object, so it has to be a named local: a temporary would be gone
// at the end of its own statement, before the checks run.
class Language {
public:
    explicit Language(QLocale::Language language) : _pin(QLocale(language)) {}

private:
    vorn::test::PinnedLanguage _pin;
};

struct CoreRequestTest : ::testing::Test {
    ScriptedChannel core{"vornapp/core"};
    vorn::platform::ScopedManualClock clock;

    // Both bodies run while the channel and clock members exist, because members are built before
    // the constructor body and destroyed after the destructor body. The reset at each end stops a
    // started core leaking into or out of a test.
    CoreRequestTest() { CoreRequest::resetForTesting(); }
    ~CoreRequestTest() override { CoreRequest::resetForTesting(); }

    // Takes a test past the startup guard. The ASSERT only leaves this helper, not the calling
    // test, whereas a failed startup is rethrown by get().
    void startCore()
    {
        core.answerOnce("startup", ScriptedAnswer::value());
        auto outcome = start(CoreRequest::startup());
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        outcome->get();
        // Drops the startup call from the record, so later call checks see only what the test
        // itself sent.
        core.clearCalls();
    }

    // Runs a task to its end and returns the message of its CoreRequestException; other exception
    // types pass through to the test. It does not step the manual clock itself, so it suits tasks
    // that end without waiting for time to pass.
    template <typename T> QString failureOf(QCoro::Task<T> task)
    {
        auto outcome = start(std::move(task));
        processEventsUntil([&] { return outcome->done; });
        try {
            outcome->get();
        } catch (const CoreRequestException &e) {
            return e.message();
        }
        // A marker that matches no expected message, so an unexpected success shows up as a
        // readable mismatch.
        return QStringLiteral("<no failure>");
    }
};

} // namespace

TEST(CoreErrorSanitizer, AcceptsOnlySafeChineseOrTheGuardOfTheCurrentLanguage)
{
    struct Case {
        const char *raw;
        bool english;
        const char *expected; // nullptr: the fallback
    };
    // Chinese text is trimmed and kept even when the language is English, while plain English text
    // falls back in either language. Technical words also reject Chinese text: a standalone
    // "SOCKS" does, but "socks5" passes. The English startup guard is kept only under English.
    const Case cases[] = {
        {"节点不可用", false, "节点不可用"},
        {"  节点不可用 ", true, "节点不可用"},
        {"node unavailable", false, nullptr},
        {"node unavailable", true, nullptr},
        {"证书 certificate 无效", false, nullptr},
        {"请访问 https://x 查看", false, nullptr},
        {"连接proxy失败", false, nullptr},
        {"socks5 连接失败", false, "socks5 连接失败"},
        {"代理 SOCKS 错误", false, nullptr},
        {"读取 EOF", false, nullptr},
        {"access-token 无效", false, nullptr},
        {"Complete CoreRequest.startup before connect", true, "Complete CoreRequest.startup before connect"},
        {"Complete CoreRequest.startup before connect", false, nullptr},
        {"", true, nullptr},
    };
    for (const auto &c : cases) {
        Language language(c.english ? QLocale::English : QLocale::Chinese);
        // Read after the language is pinned, because the fallback text itself is localized.
        const QString fallback = CoreErrorSanitizer::connectFailed();
        EXPECT_EQ(CoreErrorSanitizer::sanitize(QString::fromUtf8(c.raw), fallback),
                  c.expected ? QString::fromUtf8(c.expected) : fallback)
            << c.raw;
    }
    Language english(QLocale::English);
    EXPECT_EQ(CoreErrorSanitizer::fallbackForMethod("stop"), "Disconnect failed. Please try again later.");
    EXPECT_EQ(CoreErrorSanitizer::fallbackForMethod("startup"), "Operation failed. Please try again later.");
}

TEST(CoreRequestParsers, ActionReplyCheck)
{
    Language english(QLocale::English);
    struct Case {
        std::optional<QString> reply;
        const char *failure; // nullptr: success
    };
    // A missing or blank reply and an object with a null error count as success. Valid JSON that
    // is not an object fails, and so do the errors false and 0, since they are present and not
    // null.
    const Case cases[] = {
        {std::nullopt, nullptr},
        {"   ", nullptr},
        {"{}", nullptr},
        {R"({"error": null})", nullptr},
        {R"({"error": ""})", nullptr},
        {"true", "Disconnect failed. Please try again later."},
        {"[]", "Disconnect failed. Please try again later."},
        {"not json", "Disconnect failed. Please try again later."},
        {R"({"error": false})", "Disconnect failed. Please try again later."},
        {R"({"error": 0})", "Disconnect failed. Please try again later."},
        {R"({"error": "断开失败"})", "断开失败"},
        {R"({"error": "dial tcp: connection refused"})", "Disconnect failed. Please try again later."},
    };
    for (const auto &c : cases) {
        try {
            CoreRequest::ensureCoreActionSucceeded(c.reply, "stop");
            // Reached only when no exception was thrown, so a case that expects a failure text is
            // reported here.
            EXPECT_EQ(c.failure, nullptr) << c.reply.value_or("<null>").toStdString();
        } catch (const CoreRequestException &e) {
            ASSERT_NE(c.failure, nullptr) << c.reply.value_or("<null>").toStdString();
            EXPECT_EQ(e.message(), QString::fromUtf8(c.failure));
        }
    }
}

TEST(CoreRequestParsers, EnvelopeAndState)
{
    Language english(QLocale::English);
    auto response = CoreRequestResponse::fromRawJson(R"({"statusCode": "502", "body": null})");
    EXPECT_EQ(response.statusCode, 502);
    EXPECT_EQ(response.body, "");
    // A null status_code does not block the lookup; the value is taken from statusCode instead.
    EXPECT_EQ(CoreRequestResponse::fromRawJson(R"({"status_code": null, "statusCode": 200})").statusCode, 200);
    // The code must be an integer or a numeric string: "502" gives 502 above, but the
    // floating-point 200.0 gives 0.
    EXPECT_EQ(CoreRequestResponse::fromRawJson(R"({"status_code": 200.0, "body": 7})").statusCode, 0);
    EXPECT_EQ(CoreRequestResponse::fromRawJson(R"({"body": 7.5})").body, "7.5");
    response =
        CoreRequestResponse::fromRawJson(R"({"status_code": 200, "headers": {"A": ["x", null, "z"], "B": null}})");
    // List values are joined with ", " and a null item leaves an empty slot, so x, null, z becomes
    // "x, , z".
    EXPECT_EQ(response.headers.at("A"), "x, , z");
    EXPECT_EQ(response.headers.at("B"), "");
    // An error text throws when the status is 0, but with a real status such as 503 the response
    // is returned for the caller to judge.
    EXPECT_THROW(CoreRequestResponse::fromRawJson(R"({"error": "timeout", "status_code": 0, "body": ""})"),
                 CoreRequestException);
    EXPECT_EQ(CoreRequestResponse::fromRawJson(R"({"error": "timeout", "status_code": 503})").statusCode, 503);
    try {
        CoreRequestResponse::fromRawJson("[1]");
        FAIL();
    } catch (const CoreRequestException &e) {
        EXPECT_EQ(e.message(), "Invalid Core request response format");
    }

    // Strings are trimmed and compared without case, so "TRUE " is true and "yes" is not; a
    // non-zero number is also true.
    EXPECT_TRUE(CoreConnectionState::fromRaw(R"({"connected": "TRUE "})").connected);
    EXPECT_TRUE(CoreConnectionState::fromRaw(R"({"connected": 2})").connected);
    EXPECT_FALSE(CoreConnectionState::fromRaw(R"({"connected": "yes"})").connected);
    // An error made only of spaces still counts as an error and gets the fallback text.
    const auto blankError = CoreConnectionState::fromRaw(R"({"error": " ", "selectTag": null, "status": 1})");
    EXPECT_EQ(blankError.error, CoreErrorSanitizer::connectFailed());
    EXPECT_EQ(blankError.status, "1");
    EXPECT_FALSE(CoreConnectionState::fromRaw(R"({"error": ""})").error.has_value());
}

TEST(CoreRequestParsers, LatencyReply)
{
    Language english(QLocale::English);
    EXPECT_EQ(CoreRequest::parseLatencyResponse(R"({"latency_ms": 123.6})"), 124);
    // Halves round away from zero, so -2.5 becomes -3.
    EXPECT_EQ(CoreRequest::parseLatencyResponse(R"({"latency_ms": -2.5})"), -3);
    EXPECT_EQ(CoreRequest::parseLatencyResponse(R"({"latency_ms": "87"})"), 87);
    // Numeric strings must be numeric throughout, and 1e300 is refused because it does not fit an
    // integer result.
    for (const char *bad : {R"({"latency_ms": "87ms"})", R"({"latency_ms": 1e300})", "[]", "x", "{}"})
        EXPECT_THROW(CoreRequest::parseLatencyResponse(QString::fromUtf8(bad)), CoreRequestException) << bad;
    try {
        CoreRequest::parseLatencyResponse(" ");
        FAIL();
    } catch (const CoreRequestException &e) {
        EXPECT_EQ(e.message(), "Latency test response is empty");
    }
}

TEST_F(CoreRequestTest, GuardedOperationsBeforeStartupSendNothing)
{
    Language chinese(QLocale::Chinese);
    EXPECT_EQ(failureOf(CoreRequest::connect("n", "rule", 7897)), "请先完成 CoreRequest.startup 后再连接");
    EXPECT_EQ(failureOf(CoreRequest::stop()), "请先完成 CoreRequest.startup 后再断开连接");
    EXPECT_EQ(failureOf(CoreRequest::request("/v1/app/config")), "请先完成 CoreRequest.startup 后再发起请求");
    EXPECT_EQ(failureOf(CoreRequest::setDirectIPs({})), "请先完成 CoreRequest.startup 后再设置直连 IP");
    // Flushed before the check so that a call left waiting on the clock would show up in the
    // record.
    clock->flush();
    EXPECT_TRUE(core.calls().empty());
    EXPECT_FALSE(CoreRequest::isStarted());
}

TEST_F(CoreRequestTest, SendsTheArgumentsAndMapsHostErrors)
{
    Language english(QLocale::English);
    core.answerOnce("startup", ScriptedAnswer::error("startup_failed", "启动失败"));
    // The host's Chinese message passes the sanitizer even under English. The failed attempt
    // leaves the core unstarted, and startCore() then shows that a retry works.
    EXPECT_EQ(failureOf(CoreRequest::startup()), "启动失败");
    EXPECT_FALSE(CoreRequest::isStarted());
    startCore();

    core.answer("request", ScriptedAnswer::value(R"({"status_code": 200, "body": "{}"})"));
    auto outcome = start(CoreRequest::request("/v1/login", "POST", Json{{"email", "a"}}));
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->get().statusCode, 200);
    const auto call = core.lastCall("request");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(*call->argument("method")->getIf<std::string>(), "POST");
    // The body travels as compact JSON text, not as a structured argument.
    EXPECT_EQ(*call->argument("body")->getIf<std::string>(), R"({"email":"a"})");

    core.answer("setProxyDomains", ScriptedAnswer::value("{}"));
    auto lists = start(CoreRequest::setProxyDomains({}));
    ASSERT_TRUE(processEventsUntil([&] { return lists->done; }));
    lists->get();
    // An empty list is sent as the text "[]", so the argument is still present.
    EXPECT_EQ(*core.lastCall("setProxyDomains")->argument("json")->getIf<std::string>(), "[]");

    // With no message from the host, the text is chosen by the method called, here connect. The
    // stop case below does have Chinese text, but "certificate" in it triggers the fallback.
    core.answer("connect", ScriptedAnswer::error("not_started", std::nullopt));
    EXPECT_EQ(failureOf(CoreRequest::connect("n", "rule", 1)), "Connection failed. Please try again later.");
    core.answer("stop", ScriptedAnswer::error("failed", "停止失败：certificate"));
    EXPECT_EQ(failureOf(CoreRequest::stop()), "Disconnect failed. Please try again later.");
    core.answer("getForceAppData", ScriptedAnswer::value(""));
    EXPECT_EQ(failureOf(CoreRequest::getForceAppData()), "Core app data response is empty");
}

TEST_F(CoreRequestTest, ConnectionWaitEndsOnIdleErrorTimeoutOrFailedRead)
{
    Language english(QLocale::English);
    startCore();
    struct Case {
        std::vector<const char *> states; // the last one repeats
        const char *failure;              // nullptr: connected
        int polls;
    };
    // The status match is case-sensitive: "IDLE" fails on the first poll, while "idle" is polled
    // until the timeout. A statusText is added to the timeout message, and an unreadable state
    // ends the wait at once instead of being retried.
    const Case cases[] = {
        {{R"({"status": "CONNECTING", "selectTag": "a"})", R"({"connected": true})"}, nullptr, 2},
        {{R"({"status": "IDLE", "selectTag": ""})"}, "Connection failed. Please try again later.", 1},
        {{R"({"status": "idle", "selectTag": ""})"}, "Connection timed out. Please try again later.", 100},
        {{R"({"status": "X", "statusText": "dialing"})"}, "Connection timed out (dialing)", 100},
        {{R"({"error": "节点故障"})"}, "节点故障", 1},
        {{R"({"error": false})"}, "Connection failed. Please try again later.", 1},
        {{R"({"status": "X", "selectTag": "a"})", "[]"}, "Invalid Core connection state response format", 2},
    };
    for (const auto &c : cases) {
        core.clearCalls();
        // Queues all states but the last as one-time answers. With two states only the first is
        // queued; with one the loop does nothing. The list must not be empty, because back() is
        // read next.
        for (size_t i = 0; i + 1 < c.states.size(); ++i)
            core.answerOnce("getState", ScriptedAnswer::value(c.states[i]));
        core.answer("getState", ScriptedAnswer::value(c.states.back()));
        auto outcome = start(CoreRequest::waitForConnection());
        // One poll per 300 ms step makes 100 polls last about 30 s, which fits under the 31 s cap.
        vorn::test::advanceUntil(
            *clock, [&] { return outcome->done; }, 300ms, 31s);
        ASSERT_TRUE(outcome->done) << c.states.back();
        if (c.failure) {
            EXPECT_THROW(outcome->get(), CoreRequestException);
            try {
                // The outcome is read a second time to get at the message, which relies on get()
                // rethrowing the same failure on repeated calls.
                outcome->get();
            } catch (const CoreRequestException &e) {
                EXPECT_EQ(e.message(), QString::fromUtf8(c.failure)) << c.states.back();
            }
        } else {
            EXPECT_TRUE(outcome->get().connected);
        }
        EXPECT_EQ(core.callCount("getState"), size_t(c.polls)) << c.states.back();
    }
}

TEST_F(CoreRequestTest, DisconnectionWaitUsesItsLimitAndTheDisconnectFallback)
{
    startCore();
    {
        Language english(QLocale::English);
        core.answer("getState", ScriptedAnswer::value(R"({"connected": true})"));
        auto outcome = start(CoreRequest::waitForDisconnection(1s));
        vorn::test::advanceUntil(
            *clock, [&] { return outcome->done; }, 300ms, 2s);
        // A zero limit times out while the state still says connected, with no need to step the
        // clock.
        EXPECT_EQ(failureOf(CoreRequest::waitForDisconnection(0ms)), "Disconnect timed out. Please try again later.");
        ASSERT_TRUE(outcome->done);
        EXPECT_THROW(outcome->get(), CoreRequestException);

        core.answer("getState", ScriptedAnswer::value(R"({"error": "boom"})"));
        EXPECT_EQ(failureOf(CoreRequest::waitForDisconnection(1s)), "Disconnect failed. Please try again later.");
    }
    // The block above ends the English pin before this one begins. The "boom" answer is a standing
    // one, so it still serves this wait.
    Language chinese(QLocale::Chinese);
    EXPECT_EQ(failureOf(CoreRequest::waitForDisconnection(1s)), "连接失败，请稍后再试");
}
