// The demo account service as a process: the API's replies as the app reads
// them, its error cases, bad input and what stays on disk.
#include "tests/sim/service/service_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace vorn::test {
namespace {

using Json = nlohmann::ordered_json;

// Login and registration take the same body. Building it through Json escapes quotes and other
// special characters in the values.
std::string credentials(const std::string &email, const std::string &password)
{
    return Json{{"email", email}, {"password", password}}.dump();
}

// An error reply as the app reads it: the HTTP status, a non-zero "code" and a message.
void expectError(const ApiReply &reply, int status, const std::string &message)
{
    // The object check must come before the value() calls, which throw on JSON that isn't an
    // object. The default of 0 makes a missing code fail just like a zero one. A failed ASSERT
    // leaves only this helper, so the calling test goes on.
    EXPECT_EQ(reply.status, status) << reply.body;
    ASSERT_TRUE(reply.json.is_object()) << reply.body;
    EXPECT_NE(reply.json.value("code", 0), 0) << reply.body;
    EXPECT_EQ(reply.json.value("message", ""), message) << reply.body;
}

// Gives each test its own service process on its own temporary folder, so accounts and sessions
// made in one test can't be seen in another.
class ServiceApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed latest version 1.2.0 is what the version check test compares against. The two
        // assertions come before the URL is read because a failure here makes GoogleTest skip the
        // test body.
        service = std::make_unique<ServiceProcess>(
            dir.path(), std::vector<std::string>{"--create-demo-account", "--latest-version", "1.2.0"});
        ASSERT_TRUE(service->started());
        ASSERT_FALSE(service->demoPassword().empty());
        base = service->baseUrl();
    }

    // A wrong status is recorded without ending the test, and the parsed body is returned for the
    // caller to pick out tokens and services.
    Json signIn(const std::string &email, const std::string &password)
    {
        ApiReply reply = apiPost(base, "/v1/login", credentials(email, password));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json;
    }

    // Declared before the service on purpose: members are destroyed in reverse order, so the
    // process object goes before the folder it works in.
    TempDir dir{"vorn-service"};
    std::unique_ptr<ServiceProcess> service;
    std::string base;
};

TEST_F(ServiceApiTest, SignInGivesSessionAndSelectableServicesWithAppData)
{
    Json login = signIn("  DEMO@vorn.local ", service->demoPassword());
    // The default of -1 makes a missing code fail, since 0 is the value that means success.
    EXPECT_EQ(login.value("code", -1), 0);
    const std::string session = login["data"].value("token", "");
    ASSERT_EQ(session.size(), 64u);
    const Json &services = login["data"]["my_services"];
    ASSERT_GE(services.size(), 2u);
    std::set<std::string> tokens;
    // The status is lower-cased before the comparison, so "Active" and "active" both count. The
    // tokens go into a set, which ends up smaller than the list if two services share one.
    for (const auto &item : services) {
        EXPECT_GE(item.value("id", 0), 1);
        std::string status = item.value("status", "");
        std::transform(status.begin(), status.end(), status.begin(), ::tolower);
        EXPECT_EQ(status, "active");
        tokens.insert(item.value("access_token", ""));
    }
    EXPECT_EQ(tokens.size(), services.size()) << "access tokens must differ";

    // The session token is sent with a blank on either side, so the refresh has to trim it before
    // looking it up.
    ApiReply refresh = apiPost(base, "/v1/session/refresh", Json{{"session_token", " " + session + " "}}.dump());
    EXPECT_EQ(refresh.status, 200);
    EXPECT_EQ(refresh.json.value("code", -1), 0);

    // App data is requested with the access token of one service, not with the session token, so
    // the reply depends on which service was chosen.
    ApiReply data = apiGet(base, "/v1/app/data", services[0].value("access_token", ""));
    ASSERT_EQ(data.status, 200) << data.body;
    const Json &user = data.json["user"];
    EXPECT_EQ(user.value("email", ""), "demo@vorn.local");
    // The type of the default decides the type value() returns. With int64_t{0} the traffic
    // counters are read as 64-bit numbers, where a plain 0 would cut large ones down to int. A
    // missing allowance reads as 0 and fails.
    EXPECT_GT(user.value("TransferEnable", int64_t{0}), user.value("U", int64_t{0}) + user.value("D", int64_t{0}));
    EXPECT_GT(user.value("ExpiredAt", int64_t{0}), 1000000000);
    const Json &servers = data.json["servers"];
    ASSERT_GE(servers.size(), 6u);
    // A server without a "show" key counts as visible, because the default is 1; only an explicit
    // 0 adds to the hidden count.
    int hidden = 0;
    std::set<std::string> names;
    for (const auto &server : servers) {
        names.insert(server.value("name", ""));
        hidden += server.value("show", 1) == 0;
        EXPECT_EQ(server.value("host", ""), "127.0.0.1");
        EXPECT_GT(server.value("port", 0), 0);
        EXPECT_TRUE(server.contains("sort_order"));
    }
    EXPECT_TRUE(names.count("日本 东京 01") && names.count("US Los Angeles 02") && names.count("香港 03"));
    EXPECT_GE(hidden, 1);
    EXPECT_FALSE(data.json["announcement"].value("text", "").empty());
    EXPECT_FALSE(data.json["node_auth"].value("username", "").empty());
    EXPECT_FALSE(data.json["node_auth"].value("password", "").empty());

    // The second service is permanently valid: its expiry key holds null.
    ApiReply family = apiGet(base, "/v1/app/data", services[1].value("access_token", ""));
    ASSERT_EQ(family.status, 200);
    // The key must be checked before its value: indexing a non-const JSON object with a missing
    // key inserts null, so the next line alone would pass even if the service left the key out.
    EXPECT_TRUE(family.json["user"].contains("ExpiredAt"));
    EXPECT_TRUE(family.json["user"]["ExpiredAt"].is_null());
    // Each service has its own node login, so choosing another service must also change the user
    // name.
    EXPECT_NE(family.json["node_auth"].value("username", ""), data.json["node_auth"].value("username", ""));
}

TEST_F(ServiceApiTest, ErrorCasesGiveTheRepliesTheAppReads)
{
    // This has to precede the table below, whose duplicate case needs the address to be taken
    // already.
    ASSERT_EQ(apiPost(base, "/v1/register", credentials("taken@vorn.local", "secret-1")).status, 200);

    struct Case {
        const char *name;
        ApiReply reply;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"bad password", apiPost(base, "/v1/login", credentials("demo@vorn.local", "wrong-password")), 401,
         "邮箱或密码错误"},
        {"unknown e-mail", apiPost(base, "/v1/login", credentials("nobody@vorn.local", "whatever1")), 401,
         "邮箱或密码错误"},
        {"duplicate registration", apiPost(base, "/v1/register", credentials(" Taken@Vorn.local", "other-pass")), 409,
         "该邮箱已注册"},
        {"unknown session", apiPost(base, "/v1/session/refresh", R"({"session_token":"0123abcd"})"), 401,
         "登录已过期，请重新登录"},
        {"empty session", apiPost(base, "/v1/session/refresh", R"({"session_token":"  "})"), 401,
         "登录已过期，请重新登录"},
        {"sign-on with unknown session",
         apiPost(base, "/v1/whmcs/sso-login", R"({"session_token":"nope","destination":"clientarea:shopping_cart"})"),
         401, "登录已过期，请重新登录"},
        {"unknown access token", apiGet(base, "/v1/app/data", "not-a-token"), 401, "访问令牌无效或已过期，请重新登录"},
        {"no access token", apiGet(base, "/v1/app/data"), 401, "访问令牌无效或已过期，请重新登录"},
        {"empty e-mail", apiPost(base, "/v1/login", credentials("  ", "x")), 400, "请输入邮箱地址"},
        {"empty password", apiPost(base, "/v1/register", credentials("a@b.c", "")), 400, "请输入密码"},
        {"bad e-mail", apiPost(base, "/v1/register", credentials("not-an-email", "secret-1")), 400, "邮箱格式不正确"},
        {"short password", apiPost(base, "/v1/register", credentials("short@vorn.local", "12345")), 400,
         "密码长度需为 6 到 128 个字符"},
    };
    for (const auto &c : cases) {
        // expectError reports failures at its own lines, so the trace is needed to tell which case
        // was at fault.
        SCOPED_TRACE(c.name);
        expectError(c.reply, c.status, c.message);
    }
    // A 401 of the app data carries an "error" that the app classifies as an expired authorisation.
    EXPECT_EQ(cases[6].reply.json.value("error", ""), "unauthorized");
    // The taken address still signs in with its first password only.
    EXPECT_EQ(apiPost(base, "/v1/login", credentials("taken@vorn.local", "secret-1")).status, 200);
    EXPECT_EQ(apiPost(base, "/v1/login", credentials("taken@vorn.local", "other-pass")).status, 401);
}

TEST_F(ServiceApiTest, RegisteredAccountGetsAUsableTrialService)
{
    // Registering and signing in are separate steps here: the services and their access tokens are
    // taken from the login reply.
    ASSERT_EQ(apiPost(base, "/v1/register", credentials("new@vorn.local", "secret-1")).json.value("code", -1), 0);
    Json login = signIn("new@vorn.local", "secret-1");
    // Asserted because the next line takes element 0. The token found there must open the app data
    // straight away, with no further step after registration.
    ASSERT_EQ(login["data"]["my_services"].size(), 1u);
    ApiReply data = apiGet(base, "/v1/app/data", login["data"]["my_services"][0].value("access_token", ""));
    EXPECT_EQ(data.status, 200);
    EXPECT_EQ(data.json["user"].value("email", ""), "new@vorn.local");
}

TEST_F(ServiceApiTest, ConfigurationAndVersionCheck)
{
    ApiReply config = apiGet(base, "/v1/app/config");
    EXPECT_EQ(config.json.value("code", -1), 0);
    // The expected links are built from the base URL of this run instead of being written out. The
    // support page is then fetched as well, so the link is known to lead somewhere.
    EXPECT_EQ(config.json["data"].value("customer_service_url", ""), base + "/support");
    EXPECT_EQ(apiGet(base, "/support").status, 200);

    ApiReply older = apiGet(base, "/v1/app/version?platform=macos&version=1.0.0");
    EXPECT_EQ(older.json.value("code", -1), 0);
    // Compared with a JSON boolean, so a string "true" or a number 1 would fail.
    EXPECT_EQ(older.json["data"]["update_available"], true);
    EXPECT_EQ(older.json["data"].value("latest_version", ""), "1.2.0");
    EXPECT_EQ(older.json["data"].value("download_url", ""), base + "/download");
    EXPECT_EQ(older.json["data"]["force_update"], false);

    // Missing parts count as zero, so 1.2 equals 1.2.0 and needs no update.
    ApiReply same = apiGet(base, "/v1/app/version?platform=macos&version=1.2");
    EXPECT_EQ(same.json["data"]["update_available"], false);
    // Parts compare as numbers: 10 is greater than 2, so 1.10.0 is newer than 1.2.0, although
    // plain text order would put it first. The suffix " (beta)", with %20 for its blank, must not
    // disturb this.
    ApiReply newer = apiGet(base, "/v1/app/version?platform=macos&version=1.10.0%20(beta)");
    EXPECT_EQ(newer.json["data"]["update_available"], false);
    EXPECT_EQ(apiGet(base, "/v1/app/version?platform=macos").status, 400);
}

TEST_F(ServiceApiTest, SingleSignOnLinkOpensTheClientAreaOnce)
{
    Json login = signIn("demo@vorn.local", service->demoPassword());
    const std::string session = login["data"].value("token", "");
    // The id is read from the login reply because it goes into the request twice, once inside the
    // path and once as service_id.
    const int serviceId = login["data"]["my_services"][0].value("id", 0);

    ApiReply link = apiPost(base, "/v1/whmcs/sso-login",
                            Json{{"session_token", session},
                                 {"path", "/index.php?m=renewal&action=renew&sid=" + std::to_string(serviceId)},
                                 {"service_id", serviceId}}
                                .dump());
    ASSERT_EQ(link.status, 200) << link.body;
    const std::string url = link.json["data"].value("redirect_url", "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(url.rfind(base + "/clientarea/", 0), 0u) << url;
    // The base is cut off again because apiGet takes the base and the path as separate arguments.
    const std::string path = url.substr(base.size());
    // The reply is kept because this first visit uses up the link: its body is checked for the
    // account and the renewal text, and a second request for the same path gets 403.
    ApiReply first = apiGet(base, path);
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("demo@vorn.local"), std::string::npos);
    EXPECT_NE(first.body.find("续费"), std::string::npos);
    EXPECT_EQ(apiGet(base, path).status, 403) << "a sign-on link works once";

    // The session is valid but the account has no service with this id, so the answer is 404 and
    // not the 401 of an unknown session.
    ApiReply foreign = apiPost(base, "/v1/whmcs/sso-login",
                               Json{{"session_token", session}, {"destination", "x"}, {"service_id", 999999}}.dump());
    EXPECT_EQ(foreign.status, 404);
    // The service id may be left out when a destination is given.
    ApiReply destination =
        apiPost(base, "/v1/whmcs/sso-login",
                Json{{"session_token", session}, {"destination", "clientarea:shopping_cart"}}.dump());
    EXPECT_EQ(destination.status, 200);
}

TEST_F(ServiceApiTest, BadInputGetsClearErrorsAndLeavesTheDataFileIntact)
{
    const auto file = dir.path() / "accounts.json";
    // The file is kept byte for byte, to be compared after the bad requests.
    const std::string before = readFile(file);
    ASSERT_FALSE(before.empty());
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(before.find(service->demoPassword()), std::string::npos) << "no password in the clear";

    // 200 * 1024 is 204800 characters. The body built from it is well-formed JSON, so its size is
    // the only reason for the 413.
    const std::string huge(200 * 1024, 'a');
    const std::string hugeJson = Json{{"email", "big@vorn.local"}, {"password", huge}}.dump();
    for (const char *path : {"/v1/login", "/v1/register", "/v1/session/refresh", "/v1/whmcs/sso-login"}) {
        // In order: broken JSON, two valid values that aren't objects, an empty body, and an
        // object whose fields have the wrong types. The last one sets the fields of the different
        // endpoints together, so one body serves all four paths.
        for (const std::string &body :
             {std::string("{bad"), std::string("[]"), std::string("\"text\""), std::string(""),
              std::string(R"({"email":5,"password":[1],"session_token":7})")}) {
            SCOPED_TRACE(std::string(path) + " " + body);
            ApiReply reply = apiPost(base, path, body);
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_NE(reply.json.value("code", 0), 0);
            EXPECT_FALSE(reply.json.value("message", "").empty());
        }
        ApiReply big = apiPost(base, path, hugeJson);
        EXPECT_EQ(big.status, 413) << path;
        EXPECT_EQ(big.json.value("message", ""), "请求内容过大");
    }
    // An unknown path must also answer with JSON and a non-zero code, not with a bare 404 page.
    ApiReply unknown = apiGet(base, "/v1/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.json.value("code", 0), 0);

    // Compared before the sign-in below, because a sign-in creates a session that outlives the
    // process and is thus stored in the folder.
    EXPECT_EQ(readFile(file), before);
    // Still serving, the demo account unharmed.
    signIn("demo@vorn.local", service->demoPassword());
}

TEST_F(ServiceApiTest, AccountsAndSessionsSurviveARestart)
{
    Json login = signIn("demo@vorn.local", service->demoPassword());
    const std::string session = login["data"].value("token", "");
    // The first process has to end before the next one starts, since a folder in use is refused.
    // The return value 0 stands for a clean exit.
    EXPECT_EQ(service->stop(), 0);

    // Started without --create-demo-account, so the account, its password and the session can come
    // only from the folder. The password is still read from the stopped first object.
    ServiceProcess again(dir.path());
    ASSERT_TRUE(again.started());
    EXPECT_EQ(apiPost(again.baseUrl(), "/v1/session/refresh", Json{{"session_token", session}}.dump()).status, 200);
    EXPECT_EQ(apiPost(again.baseUrl(), "/v1/login", credentials("demo@vorn.local", service->demoPassword())).status,
              200);
}

// Every start prints a new demo password; the app's remembered session of the
// run before still refreshes. An account registered under the demo e-mail has
// its password changed when the demo takes it over: its sessions end.
TEST(ServiceStartTest, TheDemoAccountKeepsItsSessionsAcrossRunsAndATakenOverAccountLosesThem)
{
    TempDir dir("vorn-service");
    // Both helpers take the service as a parameter because several processes run on the same
    // folder in turn, each with its own base URL.
    const auto refresh = [](const ServiceProcess &service, const std::string &session) {
        return apiPost(service.baseUrl(), "/v1/session/refresh", Json{{"session_token", session}}.dump());
    };
    const auto signIn = [](const ServiceProcess &service, const std::string &email, const std::string &password) {
        return apiPost(service.baseUrl(), "/v1/login", credentials(email, password)).json["data"].value("token", "");
    };
    // Declared outside the blocks because the later processes are tested with sessions and a
    // password from the first.
    std::string demoSession, oldPassword, userSession;
    {
        ServiceProcess first(dir.path(), {"--create-demo-account"});
        ASSERT_TRUE(first.started());
        oldPassword = first.demoPassword();
        demoSession = signIn(first, first.demoEmail(), oldPassword);
        ASSERT_FALSE(demoSession.empty());
        // An ordinary account beside the demo one, to be taken over by the third start below.
        ASSERT_EQ(apiPost(first.baseUrl(), "/v1/register", credentials("user@example.com", "user-password")).status,
                  200);
        userSession = signIn(first, "user@example.com", "user-password");
        ASSERT_FALSE(userSession.empty());
        EXPECT_EQ(first.stop(), 0);
    }
    {
        ServiceProcess second(dir.path(), {"--create-demo-account"});
        ASSERT_TRUE(second.started());
        // The second start replaces the demo password: the old one gets 401 and the new one signs
        // in, yet the session made with the old one still refreshes.
        EXPECT_NE(second.demoPassword(), oldPassword);
        EXPECT_EQ(refresh(second, demoSession).status, 200) << refresh(second, demoSession).body;
        EXPECT_EQ(apiPost(second.baseUrl(), "/v1/login", credentials(second.demoEmail(), oldPassword)).status, 401);
        EXPECT_FALSE(signIn(second, second.demoEmail(), second.demoPassword()).empty());
        EXPECT_EQ(refresh(second, userSession).status, 200) << "another account's sessions are its own";
        EXPECT_EQ(second.stop(), 0);
    }
    ServiceProcess takeover(dir.path(), {"--create-demo-account", "--demo-email", "USER@example.com"});
    ASSERT_TRUE(takeover.started());
    expectError(refresh(takeover, userSession), 401, "登录已过期，请重新登录");
    EXPECT_EQ(refresh(takeover, demoSession).status, 200);
    const std::string taken = signIn(takeover, "user@example.com", takeover.demoPassword());
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(takeover.stop(), 0);
    // Now the demo account, it keeps its sessions like the first.
    ServiceProcess again(dir.path(), {"--create-demo-account", "--demo-email", "user@example.com"});
    ASSERT_TRUE(again.started());
    // The password changes on this start too, but the account was already a demo account, so its
    // session stays, unlike at the takeover.
    EXPECT_EQ(refresh(again, taken).status, 200);
}

TEST(ServiceStartTest, SessionsExpire)
{
    TempDir dir("vorn-service");
    // A lifetime of 0.3 seconds keeps the test short. The later sleep of 450 ms leaves 150 ms to
    // spare, and no refresh is sent in between.
    ServiceProcess service(dir.path(), {"--create-demo-account", "--session-ttl", "0.3"});
    ASSERT_TRUE(service.started());
    ApiReply login = apiPost(service.baseUrl(), "/v1/login", credentials(service.demoEmail(), service.demoPassword()));
    const std::string session = login.json["data"].value("token", "");
    ASSERT_FALSE(session.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    expectError(apiPost(service.baseUrl(), "/v1/session/refresh", Json{{"session_token", session}}.dump()), 401,
                "登录已过期，请重新登录");
    // The sign-on route must check the expiry as well, with the same reply, so an old session
    // can't be used to get a link.
    expectError(apiPost(service.baseUrl(), "/v1/whmcs/sso-login",
                        Json{{"session_token", session}, {"destination", "clientarea:shopping_cart"}}.dump()),
                401, "登录已过期，请重新登录");
}

TEST(ServiceStartTest, RefusesToStartOnACorruptFileABusyPortOrABusyFolder)
{
    TempDir dir("vorn-service");
    const auto file = dir.path() / "accounts.json";
    {
        // The temporary stream is closed at the end of this statement, so the truncated text is on
        // disk before the service reads it.
        std::ofstream(file) << "{\"accounts\": [ truncated";
    }
    // Port 0 lets the system pick a free port, so the failure can only come from the damaged file.
    RunResult corrupt = runServiceToEnd({"--port", "0", "--data-dir", dir.path().string()});
    EXPECT_NE(corrupt.status, 0);
    EXPECT_NE(corrupt.errorOutput.find("left untouched"), std::string::npos) << corrupt.errorOutput;
    // The refused start must not repair or replace the file, so its content is compared in full.
    EXPECT_EQ(readFile(file), "{\"accounts\": [ truncated");

    // A second folder is needed because the first holds the damaged file and no service could
    // start on it.
    TempDir other("vorn-service");
    ServiceProcess running(other.path());
    ASSERT_TRUE(running.started());
    // The folder is a fresh one and only the port is shared, so the message must be about
    // listening.
    RunResult busyPort =
        runServiceToEnd({"--port", std::to_string(running.port()), "--data-dir", (dir.path() / "second").string()});
    EXPECT_NE(busyPort.status, 0);
    EXPECT_NE(busyPort.errorOutput.find("cannot listen on 127.0.0.1:" + std::to_string(running.port())),
              std::string::npos)
        << busyPort.errorOutput;
    // The reverse case: a free port, but the folder of the service that is still running, which
    // must therefore stay alive up to this point.
    RunResult busyFolder = runServiceToEnd({"--port", "0", "--data-dir", other.path().string()});
    EXPECT_NE(busyFolder.status, 0);
    EXPECT_NE(busyFolder.errorOutput.find("in use"), std::string::npos) << busyFolder.errorOutput;
}

} // namespace
} // namespace vorn::test
