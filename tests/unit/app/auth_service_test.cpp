/*
 * Runs the sign-in, registration, session refresh and single sign-on calls, and the storage of
 * their results, against a scripted core, link opener and secret store. A test sets the reply of
 * the next core call, runs the task to its end and checks the result, the exception or the request
 * body. Two exceptions are told apart: LoginException carries a text for the user,
 * CoreRequestException reports that the core itself failed. A reply set with answerOnce serves one
 * call, and afterwards the standing answer from the fixture holds again.
 */
#include "app/auth_service.h"
#include "app/crash_logger.h"
#include "platform/debug_log.h"
#include "tests/unit/app/service_fixture.h"

using namespace vorn::app;
using vorn::platform::ScriptedAnswer;
using vorn::test::Language;
using vorn::test::runTask;
using vorn::test::ServiceTest;

namespace {

// App data that counts as complete: its user has fields. An empty user object is treated as denied
// access, as the reply tables below show.
const char *kAppData =
    R"({"user":{"id":7,"uuid":"u-1","transfer_enable":100},"servers":[{"id":1,"name":"jp-1","show":1}]})";

struct AuthServiceTest : ServiceTest {
    // login and completeLogin both hand a token to the core. With this standing answer that step
    // succeeds, and a test scripts it just to make it fail.
    AuthServiceTest() { core.answer("setAccessToken", ScriptedAnswer::value("")); }

    // The reply has code 0 and a token in each case, so a test varies nothing but the services.
    static std::string loginReply(const Json &services)
    {
        Json reply = Json::object();
        reply["code"] = 0;
        reply["message"] = "登录成功";
        reply["data"] = Json::object();
        reply["data"]["token"] = "session-1";
        reply["data"]["my_services"] = services;
        return reply.dump();
    }

    // The id, the token and the status are what sign-in looks at: id 0 or a status such as
    // "Suspended" takes the service out of the result, and equal tokens among the remaining ones
    // fail the sign-in.
    static Json service(int id, const char *token, const char *status = "Active")
    {
        Json item = Json::object();
        item["id"] = id;
        item["domain"] = "d" + std::to_string(id) + ".example";
        item["status"] = status;
        item["access_token"] = token;
        return item;
    }
};

} // namespace

TEST_F(AuthServiceTest, LoginChecksInputInTheCurrentLanguage)
{
    {
        Language english(QLocale::English);
        EXPECT_EQ(failureOf<LoginException>(AuthService::login("  ", "pw")), "Please enter your email address");
        EXPECT_EQ(failureOf<LoginException>(AuthService::login("a@b.c", "")), "Please enter your password");
        EXPECT_EQ(failureOf<LoginException>(AuthService::registerAccount("a@b.c", "")), "Please enter your password");
    }
    Language chinese(QLocale::Chinese);
    EXPECT_EQ(failureOf<LoginException>(AuthService::login("", "pw")), "请输入邮箱地址");
    EXPECT_EQ(failureOf<LoginException>(AuthService::registerAccount(" a@b.c ", "")), "请输入密码");
    // Missing input is refused before the core is touched; not even its start-up has been asked
    // for.
    EXPECT_TRUE(core.methods().empty());
}

TEST_F(AuthServiceTest, LoginSignsInAndHandsTheSessionToTheCore)
{
    // Of the five entries, 1 and 3 remain: 2 is suspended, the fourth has the id 0 and the last is
    // no object. Entries that cannot be used are left out without failing the sign-in.
    answerRequest(200, loginReply(Json::array({service(1, "t1"), service(2, "t2", "Suspended"), service(3, "t3"),
                                               service(0, "t4"), "not a service"})));
    const LoginResult result = runTask(AuthService::login("  user@example.com ", " pw "));
    EXPECT_EQ(result.sessionToken, "session-1");
    ASSERT_EQ(result.services.size(), 2u);
    EXPECT_EQ(result.services[0].id, 1);
    EXPECT_EQ(result.services[1].id, 3);
    // The core is started before the first request, and the token is handed over after the reply
    // has been read.
    EXPECT_EQ(core.methods(), (std::vector<std::string>{"startup", "request", "setAccessToken"}));
    EXPECT_EQ(lastRequestArgument("path"), "/v1/login");
    EXPECT_EQ(lastRequestArgument("method"), "POST");
    // The address is trimmed but the password is not, since blanks may belong to it.
    EXPECT_EQ(lastRequestBody().dump(), R"({"email":"user@example.com","password":" pw "})");
    EXPECT_EQ(*core.lastCall("setAccessToken")->argument("token")->asString(), "session-1");
}

TEST_F(AuthServiceTest, LoginReplyTable)
{
    Language english(QLocale::English);
    Json header = Json::object();
    header["Authorization"] = " Bearer header-token ";
    struct Case {
        int status;
        std::string body;
        Json headers;
        const char *expected; // the token, or the failure after "!"
    };
    // A token from the Authorization header is passed on unchanged, blanks and Bearer included,
    // while one found deep in the body is trimmed. A body that is JSON inside a JSON string is not
    // opened here and counts as having no token. Without a token the reply's message becomes the
    // failure, even "ok". A 401 fails although the header holds a token. Equal service tokens fail
    // only when both services can be selected: the cancelled one is dropped before the comparison.
    const Case cases[] = {
        {200, R"({"code":0})", header, " Bearer header-token "},
        {200, R"({"code":"0","data":{"user":{"auth":{"accessToken":" deep "}}}})", Json::object(), "deep"},
        {200, Json(R"({"code":0,"data":{"token":"t"}})").dump(), Json::object(), "!Sign-in response is missing token"},
        {200, R"({"code":0,"message":"ok"})", Json::object(), "!ok"},
        {401, R"({"code":401,"message":"邮箱或密码错误"})", header, "!邮箱或密码错误"},
        {200, R"({"code":1,"data":{"token":"t"}})", Json::object(), "!Sign-in failed. Please try again later."},
        {502, "", Json::object(), "!Sign-in failed. Please try again later."},
        {200, loginReply(Json::array({service(1, "same"), service(2, "same")})), Json::object(),
         "!Duplicate service access token"},
        {200, loginReply(Json::array({service(1, "same"), service(2, "same", "Cancelled")})), Json::object(),
         "session-1"},
    };
    for (const auto &c : cases) {
        answerRequest(c.status, c.body, c.headers);
        const QString expected = QString::fromUtf8(c.expected);
        // A leading "!" marks an expected failure and is cut off before the comparison. Marks and
        // tokens cannot be confused, as no expected token starts with it.
        if (expected.startsWith('!')) {
            EXPECT_EQ(failureOf<LoginException>(AuthService::login("a@b.c", "pw")), expected.mid(1)) << c.body;
        } else {
            EXPECT_EQ(runTask(AuthService::login("a@b.c", "pw")).sessionToken, expected) << c.body;
        }
    }
}

TEST_F(AuthServiceTest, LoginRecordsCoreFailuresWithoutSecrets)
{
    vorn::test::WithoutTestEnvironment live;
    // The path is set before init so that the log lands in the test's own home folder, where the
    // lambda below reads it.
    CrashLogger::setTargetPathsForTesting({home.path() / "crash.log"});
    CrashLogger::init();
    const auto log = [&] { return vorn::test::readFile(home.path() / "crash.log"); };
    // The core's error text repeats the password that was typed in, so the log check below would
    // find it if it were written out as it came.
    core.answerOnce("request", ScriptedAnswer::error("failed", "password=hunter2 请求失败"));
    EXPECT_THROW(runTask(AuthService::login("a@b.c", "hunter2")), CoreRequestException);
    EXPECT_NE(log().find("[ui/AuthService.login]"), std::string::npos) << log();
    EXPECT_EQ(log().find("hunter2"), std::string::npos) << log();

    // A LoginException is not recorded; a failing token hand-over is ignored.
    const size_t recorded = log().size();
    core.answerOnce("setAccessToken", ScriptedAnswer::error("failed", "坏了"));
    answerRequest(200, loginReply(Json::array()));
    EXPECT_EQ(runTask(AuthService::login("a@b.c", "pw")).sessionToken, "session-1");
    answerRequest(401, R"({"message":"邮箱或密码错误"})");
    EXPECT_THROW(runTask(AuthService::login("a@b.c", "pw")), LoginException);
    EXPECT_EQ(log().size(), recorded);
}

// A refusal by the service gives a LoginException with its message, or a general text when it has
// none, as for the code "2". A failure of the core stays a CoreRequestException and keeps its own
// text.
TEST_F(AuthServiceTest, Register)
{
    Language english(QLocale::English);
    answerRequest(200, R"({"code":0,"message":"注册成功"})");
    runTask(AuthService::registerAccount(" new@example.com ", "secret1"));
    EXPECT_EQ(lastRequestArgument("path"), "/v1/register");
    EXPECT_EQ(lastRequestBody().dump(), R"({"email":"new@example.com","password":"secret1"})");
    answerRequest(409, R"({"code":409,"message":"该邮箱已注册"})");
    EXPECT_EQ(failureOf<LoginException>(AuthService::registerAccount("a@b.c", "secret1")), "该邮箱已注册");
    answerRequest(200, R"({"code":"2"})");
    EXPECT_EQ(failureOf<LoginException>(AuthService::registerAccount("a@b.c", "secret1")), "Registration failed");
    core.answerOnce("request", ScriptedAnswer::error("failed", "注册接口异常"));
    EXPECT_EQ(failureOf<CoreRequestException>(AuthService::registerAccount("a@b.c", "secret1")), "注册接口异常");
}

TEST_F(AuthServiceTest, CompleteLogin)
{
    Language english(QLocale::English);
    MyService chosen;
    chosen.id = 3;
    chosen.accessToken = "svc-token";
    // A service without a token is refused at once; there is nothing to hand to the core.
    EXPECT_EQ(failureOf<LoginException>(AuthService::completeLogin(MyService{})), "Service is missing access token");

    runTask(CoreRequest::startup());
    // Builds a reply in the form the core wraps it: the HTTP status beside the body, which is
    // itself text and has to be parsed a second time.
    const auto envelope = [](int status, const std::string &body) {
        Json json = Json::object();
        json["status_code"] = status;
        json["body"] = body;
        return json.dump();
    };
    core.answerOnce("getForceAppData", ScriptedAnswer::value(envelope(200, kAppData)));
    const AppData data = runTask(AuthService::completeLogin(chosen));
    EXPECT_EQ(data.user().value("uuid", ""), "u-1");
    // From here on the core holds the token of the chosen service, not the session token that
    // login gave it.
    EXPECT_EQ(*core.lastCall("setAccessToken")->argument("token")->asString(), "svc-token");

    struct Case {
        std::string raw;
        const char *failure;
    };
    // The reply may be wrapped or bare, and its message may be called message or msg. A failure
    // without a text gets the general one. Replies that report no failure but bring no filled
    // user, among them plain text, count as denied access.
    const Case cases[] = {
        {envelope(401, R"({"message":"访问令牌无效"})"), "访问令牌无效"},
        {envelope(500, ""), "Failed to fetch app data. Please try again later."},
        {R"({"code":5,"msg":"停用"})", "停用"},
        {R"({"code":5})", "Failed to fetch app data. Please try again later."},
        {R"({"data":{"user":{}}})", "Service unavailable or access denied"},
        {R"({"data":{"note":"nothing"}})", "Service unavailable or access denied"},
        {"plain text", "Service unavailable or access denied"},
    };
    for (const auto &c : cases) {
        core.answerOnce("getForceAppData", ScriptedAnswer::value(c.raw));
        EXPECT_EQ(failureOf<LoginException>(AuthService::completeLogin(chosen)), QString::fromUtf8(c.failure)) << c.raw;
    }
    // Here a refused token ends the call, while login ignores the same failure: without the
    // service's token there is no app data to ask for.
    core.answerOnce("setAccessToken", ScriptedAnswer::error("failed", "令牌无效"));
    EXPECT_EQ(failureOf<CoreRequestException>(AuthService::completeLogin(chosen)), "令牌无效");
}

TEST_F(AuthServiceTest, RefreshAccountSession)
{
    using S = AccountSessionRefreshStatus;
    // A blank session token is answered without asking the core at all.
    EXPECT_EQ(runTask(AuthService::refreshAccountSession("  ")), S::unauthorized);
    EXPECT_TRUE(core.methods().empty());
    struct Case {
        int status;
        std::string body;
        S expected;
    };
    // A status of 401 or 403 means unauthorized whatever the body says. With 200 the code decides,
    // and an empty body is fine. When the code reports a failure, the message tells the two kinds
    // apart: an expired login, "HTTP 401" or denied access is unauthorized, maintenance is a plain
    // failure. The message is also found in data and in a body wrapped as a JSON string. Status 0
    // with no body is a failure, not a lost session.
    const Case cases[] = {
        {200, R"({"code":0,"data":{"expires_at":1}})", S::ok},
        {200, "", S::ok},
        {200, R"({"code":1,"message":"登录已过期"})", S::unauthorized},
        {200, R"({"code":1,"message":"HTTP 401"})", S::unauthorized},
        {200, R"({"code":1,"message":"维护中"})", S::failed},
        {200, Json(R"({"code":"1","data":{"msg":"无权访问"}})").dump(), S::unauthorized},
        {403, R"({"code":403})", S::unauthorized},
        {401, "", S::unauthorized},
        {500, R"({"code":500})", S::failed},
        {0, "", S::failed},
    };
    for (const auto &c : cases) {
        answerRequest(c.status, c.body);
        EXPECT_EQ(runTask(AuthService::refreshAccountSession(" sess ")), c.expected) << c.status << " " << c.body;
    }
    // Checks the request of the last case: the blanks around the token are not sent.
    EXPECT_EQ(lastRequestBody().dump(), R"({"session_token":"sess"})");
    core.answerOnce("request", ScriptedAnswer::error("failed", "x"));
    EXPECT_EQ(runTask(AuthService::refreshAccountSession("sess")), S::failed);

    // A failing start-up passes on.
    CoreRequest::resetForTesting();
    core.answerOnce("startup", ScriptedAnswer::error("startup_failed", "启动失败"));
    EXPECT_THROW(runTask(AuthService::refreshAccountSession("sess")), CoreRequestException);
}

// parseAppDataRefresh works on the text alone, so this test needs neither the fixture nor a
// scripted core.
TEST(ParseAppDataRefresh, ClassifiesReplies)
{
    Language english(QLocale::English);
    using S = AppDataRefreshStatus;
    const auto envelope = [](int status, const std::string &body) {
        Json json = Json::object();
        json["status_code"] = status;
        json["body"] = body;
        return json.dump();
    };
    struct Case {
        std::string raw;
        S status;
        const char *message; // nullptr: none
    };
    // Filled app data is accepted bare, in an envelope, as a JSON string or nested under data and
    // payload. Of the statuses, 401 alone means unauthorized; 403 is merely invalid here, unlike
    // in refreshAccountSession. Messages that tell of a timeout, a refused connection or an HTTP
    // 503 are invalid too, so trouble on the way is not mistaken for a lost session. A readable
    // reply that explains nothing, has an empty user or is no object at all counts as
    // unauthorized. A bare code 1 gives no message.
    const Case cases[] = {
        {kAppData, S::ok, nullptr},
        {envelope(200, kAppData), S::ok, nullptr},
        {Json(kAppData).dump(), S::ok, nullptr},
        {R"({"code":0,"data":{"payload":)" + std::string(kAppData) + "}}", S::ok, nullptr},
        {"  ", S::invalid, "Core app data response is empty"},
        {"", S::invalid, "Core app data response is empty"},
        {envelope(401, ""), S::unauthorized, "Your session has expired. Please sign in again."},
        {envelope(401, R"({"message":"访问令牌无效或已过期"})"), S::unauthorized, "访问令牌无效或已过期"},
        {envelope(403, ""), S::invalid, "Failed to fetch app data. Please try again later."},
        {envelope(503, ""), S::invalid, "Service temporarily unavailable. Please try again later."},
        {R"({"statusCode":"502","body":{"msg":"网关错误"}})", S::invalid, "网关错误"},
        {R"({"error":"i/o timeout"})", S::invalid, "i/o timeout"},
        {R"({"error":"unauthorized"})", S::unauthorized, "unauthorized"},
        {R"({"code":1,"message":"登录已过期"})", S::unauthorized, "登录已过期"},
        {R"({"code":1,"message":"维护中"})", S::invalid, "维护中"},
        {R"({"code":1})", S::invalid, nullptr},
        {R"({"user":{}})", S::unauthorized, "Service not found or access denied"},
        {R"({"message":"dial tcp 1.2.3.4: connection refused"})", S::invalid, "dial tcp 1.2.3.4: connection refused"},
        {R"({"message":"HTTP 503"})", S::invalid, "HTTP 503"},
        {R"({"message":"账户异常"})", S::unauthorized, "账户异常"},
        {"<html>bad gateway</html>", S::unauthorized, "Service not found or access denied"},
        {"[1,2]", S::unauthorized, "Service not found or access denied"},
    };
    for (const auto &c : cases) {
        const AppDataRefreshResult result = AuthService::parseAppDataRefresh(QString::fromStdString(c.raw));
        EXPECT_EQ(result.status, c.status) << c.raw;
        // A missing message has to be absent, not an empty text, so the null entry is turned into
        // nullopt.
        EXPECT_EQ(result.message, c.message ? std::optional<QString>(QString::fromUtf8(c.message)) : std::nullopt)
            << c.raw;
        // App data comes with S::ok and with no other status.
        EXPECT_EQ(result.appData.has_value(), c.status == S::ok) << c.raw;
    }
    // The general texts follow the language at the time of the call; a message sent by the service
    // is passed on in its own language.
    Language chinese(QLocale::Chinese);
    EXPECT_EQ(AuthService::parseAppDataRefresh(QString::fromStdString(envelope(401, ""))).message,
              QStringLiteral("登录已过期，请重新登录"));
}

TEST_F(AuthServiceTest, SingleSignOnRequestAndReplies)
{
    Language english(QLocale::English);
    EXPECT_EQ(failureOf<LoginException>(AuthService::createWhmcsSsoLogin({}, " ")), "Invalid credentials");

    answerRequest(200, R"({"code":0,"data":{"redirect_url":" https://billing/sso?ticket=abc "}})");
    WhmcsSsoTarget target;
    // A blank path counts as none, and the request then names the shopping cart as destination.
    target.path = "   ";
    EXPECT_EQ(runTask(AuthService::createWhmcsSsoLogin(target, " s ")).redirectUrl, "https://billing/sso?ticket=abc");
    EXPECT_EQ(lastRequestBody().dump(), R"({"session_token":"s","destination":"clientarea:shopping_cart"})");

    answerRequest(200, R"({"data":{"redirectUrl":"https://b"}})");
    // With a path the destination is left out. The path is trimmed, and the service id goes along
    // as a number.
    target.path = " " + buildWhmcsServiceRenewalsPath(9) + " ";
    target.serviceId = 9;
    runTask(AuthService::createWhmcsSsoLogin(target, "s"));
    EXPECT_EQ(lastRequestBody().dump(),
              R"({"session_token":"s","path":"/index.php?m=renewal&action=renew&sid=9","service_id":9})");

    struct Case {
        int status;
        std::string body;
        const char *failure;
    };
    // Status 0 means that no HTTP answer came: the body is shown as it is, or a general text when
    // it is empty. A success without a usable link has a message of its own. In the last case the
    // body holds a second envelope, whose inner status 404 and message count more than the outer
    // 200.
    const Case cases[] = {
        {0, "", "Core failed to complete purchase link request. Please try again later."},
        {0, "oops", "oops"},
        {401, R"({"code":401,"message":"登录已过期，请重新登录"})", "登录已过期，请重新登录"},
        {500, "", "Failed to generate purchase link"},
        {200, R"({"code":0,"data":{}})", "Invalid purchase link response"},
        {200, R"({"code":0,"data":{"redirect_url":"  "}})", "Invalid purchase link response"},
        {200, R"({"status_code":404,"body":"{\"code\":1,\"message\":\"服务不存在\"}"})", "服务不存在"},
    };
    for (const auto &c : cases) {
        answerRequest(c.status, c.body);
        EXPECT_EQ(failureOf<LoginException>(AuthService::createWhmcsSsoLogin({}, "s")), QString::fromUtf8(c.failure))
            << c.body;
    }
    // Unlike login and registerAccount, this call turns a failure of the core into a
    // LoginException with a general text; the core's own words are not shown.
    core.answerOnce("request", ScriptedAnswer::error("failed", "核心异常"));
    EXPECT_EQ(failureOf<LoginException>(AuthService::createWhmcsSsoLogin({}, "s")),
              "Failed to generate purchase link. Please try again later.");
}

TEST_F(AuthServiceTest, OpensSingleSignOnPagesOnlyOverTheWeb)
{
    Language english(QLocale::English);
    vorn::platform::DebugCapture capture;
    QStringList shown;
    int busy = 0;
    int dismissed = 0;
    SsoPageNotices notices;
    // Showing the notice returns the function that takes it away again. Both are counted, and the
    // last check of the test compares them, so a notice left standing on one of the failing paths
    // would be noticed.
    notices.showBusy = [&](const QString &text) -> std::function<void()> {
        EXPECT_EQ(text, "Redirecting...");
        ++busy;
        return [&] { ++dismissed; };
    };
    notices.showMessage = [&](const QString &message) { shown << message; };

    answerRequest(200, R"({"data":{"redirect_url":"https://billing.example/sso?ticket=t0p"}})");
    EXPECT_TRUE(runTask(openWhmcsSsoPage("s", {}, notices)));
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened()[0].toString(), "https://billing.example/sso?ticket=t0p");

    struct Case {
        std::string link;
        bool answer;
        const char *message;
    };
    // The first three links fail on their scheme before the opener sees them. The last one is
    // fine, but the opener refuses it, which gives the other message.
    const Case cases[] = {
        {"javascript:alert(1)", true, "Invalid purchase link"},
        {"file:///etc/passwd", true, "Invalid purchase link"},
        {"smb://host/share", true, "Invalid purchase link"},
        {"https://billing.example/sso", false, "Unable to open purchase page"},
    };
    for (const auto &c : cases) {
        opener->setAnswer(c.answer);
        Json reply = Json::object();
        reply["data"]["redirect_url"] = c.link;
        answerRequest(200, reply.dump());
        shown.clear();
        EXPECT_FALSE(runTask(openWhmcsSsoPage("s", {}, notices)));
        EXPECT_EQ(shown, QStringList{QString::fromUtf8(c.message)}) << c.link;
    }
    EXPECT_EQ(opener->opened().size(), 2u); // only the web links reached the opener

    // The caller's own messages; other failures show the fallback and log no secret.
    opener->setAnswer(true);
    SsoPageMessages messages;
    messages.invalidLink = "bad link";
    answerRequest(200, R"({"data":{"redirect_url":"ftp://x/?ticket=s3cr3t"}})");
    shown.clear();
    EXPECT_FALSE(runTask(openWhmcsSsoPage("s", {}, notices, messages)));
    EXPECT_EQ(shown, QStringList{"bad link"});

    // Makes the start-up run again, so that this call fails before a sign-on request is sent and
    // the error is not a LoginException.
    CoreRequest::resetForTesting();
    core.answerOnce("startup", ScriptedAnswer::error("startup_failed", "https://x/?token=s3cr3t"));
    shown.clear();
    EXPECT_FALSE(runTask(openWhmcsSsoPage("s", {}, notices)));
    EXPECT_EQ(shown, QStringList{"Failed to open purchase page. Please try again later."});
    EXPECT_TRUE(capture.contains("[WhmcsSSO] open page failed: "));
    // The first ticket came with a link that opened, the other text with a refused link and with
    // the start-up error, so the log is checked for successful and failed calls alike.
    EXPECT_FALSE(capture.contains("s3cr3t"));
    EXPECT_FALSE(capture.contains("t0p"));

    // Nothing is shown once the page has gone.
    notices.isMounted = [] { return false; };
    // A reply without a link would normally show a message, as the cases of the previous test do,
    // so the silence comes from isMounted alone.
    answerRequest(200, R"({"data":{}})");
    shown.clear();
    EXPECT_FALSE(runTask(openWhmcsSsoPage("s", {}, notices)));
    EXPECT_TRUE(shown.isEmpty());
    EXPECT_EQ(busy, dismissed);
}

TEST_F(AuthServiceTest, SessionItemsLiveInTheSecureStore)
{
    MyService chosen;
    chosen.id = 4;
    chosen.domain = "d.example";
    chosen.accessToken = "svc";
    EXPECT_TRUE(runTask(saveAccountSessionToken("session")));
    EXPECT_TRUE(runTask(saveSavedService(chosen)));
    EXPECT_TRUE(runTask(saveMyServices({chosen, chosen})));
    EXPECT_EQ(runTask(loadAccountSessionToken()), QStringLiteral("session"));
    EXPECT_EQ(runTask(loadSavedService()), chosen);
    EXPECT_EQ(runTask(loadMyServices())->size(), 2u);
    // None of the three items may leave a trace in the preferences, not even a key.
    EXPECT_TRUE(prefs()->keys().empty());

    // Clearing the token alone leaves the saved service in place; clearAuthSession below removes
    // the token, the service and the list together.
    runTask(clearAccountSessionToken());
    EXPECT_EQ(runTask(loadAccountSessionToken()), std::nullopt);
    EXPECT_TRUE(runTask(loadSavedService()).has_value());
    runTask(saveAccountSessionToken("session"));
    secrets->put(kSavedLoginPasswordKey, "kept");
    runTask(clearAuthSession());
    EXPECT_EQ(secrets->entries().size(), 1u); // only the remembered password stays
    // Stored text that is not valid JSON reads as no service instead of throwing.
    secrets->put(kSavedServiceKey, "{broken");
    EXPECT_EQ(runTask(loadSavedService()), std::nullopt);

    // Without a secret service the session is simply not remembered.
    secrets->setAvailable(false);
    // The missing store is reported by the result, so a caller can go on with the session it has
    // in memory.
    EXPECT_FALSE(runTask(saveAccountSessionToken("session")));
    EXPECT_EQ(runTask(loadAccountSessionToken()), std::nullopt);
}

TEST_F(AuthServiceTest, RememberedCredentialsKeepThePasswordOutOfThePreferences)
{
    EXPECT_EQ(runTask(loadRememberedLoginCredentials()), RememberedLoginCredentials{});
    // The address is trimmed before it is stored and the password is kept as typed. The address
    // and the flag go to the preferences, the password to the secret store.
    runTask(saveRememberedLoginCredentials(" me@example.com ", "p@ss", true));
    EXPECT_EQ(runTask(loadRememberedLoginCredentials()), (RememberedLoginCredentials{true, "me@example.com", "p@ss"}));
    // Reads the preferences file itself, so that the password would be found under whatever key it
    // was written.
    EXPECT_EQ(vorn::test::readFile(prefsFile()).find("p@ss"), std::string::npos);
    EXPECT_EQ(secrets->entries().at(kSavedLoginPasswordKey), "p@ss");

    // Turning the option off also deletes what was stored earlier; the flag alone stays, as false.
    runTask(saveRememberedLoginCredentials("me@example.com", "p@ss", false));
    EXPECT_EQ(prefs()->getBool(kRememberPasswordKey), false);
    EXPECT_FALSE(prefs()->containsKey(kSavedLoginEmailKey));
    EXPECT_FALSE(secrets->entries().contains(kSavedLoginPasswordKey));
    EXPECT_EQ(runTask(loadRememberedLoginCredentials()), RememberedLoginCredentials{});

    // With the preferences broken, the password is not left behind in the secret store without the
    // flag and address that belong to it.
    breakPreferences();
    runTask(saveRememberedLoginCredentials("x@y.z", "pw", true));
    EXPECT_TRUE(secrets->entries().empty());
}

TEST(AuthHelpers, KeysAndPaths)
{
    MyService service;
    service.domain = "d.example";
    // The id is still 0 here, so the domain names the key; once there is an id, the id is used
    // instead.
    EXPECT_EQ(lastConnectedServerPreferenceKey(service), "last_connected_server_d.example");
    service.id = 12;
    EXPECT_EQ(lastConnectedServerPreferenceKey(service), "last_connected_server_12");
    // An id of 0 or below is left out of the link, together with its sid parameter.
    EXPECT_EQ(buildWhmcsServiceRenewalsPath(0), "/index.php?m=renewal&action=renew");
    EXPECT_EQ(buildWhmcsResetTrafficPath(5), "/index.php?m=resetTraffic&sid=5");
    EXPECT_EQ(buildWhmcsResetTrafficPath(-1), "/index.php?m=resetTraffic");
    EXPECT_EQ(LoginException("x").toString(), "LoginException: x");
}
