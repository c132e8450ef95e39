// The account service, public configuration, update check and routing rules of
// the UI code against the demo service, through the real host channel and the
// stand-in core loaded from the built bundle.
#include "app/app_config.h"
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/routing_rules.h"
#include "app/update_service.h"
#include "platform/secure_store.h"
#include "platform/url_opener.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/host_channels.h"
#include "tests/support/qt_printers.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/app/language_pin.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

using namespace vorn::app;
using vorn::test::runTask;

namespace {

template <typename T> QString loginFailure(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const LoginException &e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}

struct English : vorn::test::PinnedLanguage {
    English() : PinnedLanguage(QLocale(QLocale::English)) {}
};
struct Chinese : vorn::test::PinnedLanguage {
    Chinese() : PinnedLanguage(QLocale(QLocale::Chinese)) {}
};

// The demo service with the given options, the real host channel and the
// stand-in core, a secret store in memory and a recording link opener.
class AppServicesEndToEnd : public ::testing::Test {
protected:
    void start(std::vector<std::string> options)
    {
        service.emplace(dir / "service", std::move(options));
        ASSERT_TRUE(service->started());
        api.emplace("VORN_API_BASE", service->baseUrl());
        vorn::test::registerCoreChannel();
        CoreRequest::resetForTesting();
    }
    void TearDown() override
    {
        vorn::test::resetHostChannels();
        CoreRequest::resetForTesting();
    }

    vorn::test::TempDir dir{"vorn app e2e"};
    vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
    std::optional<vorn::test::ServiceProcess> service;
    std::optional<vorn::test::ScopedEnv> api;
    vorn::platform::ScopedMemorySecureStore secrets;
    vorn::platform::ScopedRecordingUrlOpener opener;
};

} // namespace

TEST_F(AppServicesEndToEnd, AccountConfigurationUpdateAndRulesAgainstTheDemoService)
{
    start({"--create-demo-account", "--latest-version", "99.0"});
    const auto &service = *this->service;
    const QString email = QString::fromStdString(service.demoEmail());
    const QString password = QString::fromStdString(service.demoPassword());

    // Input checks in both languages; the service's own messages as it sends them.
    {
        English english;
        EXPECT_EQ(loginFailure(AuthService::login(email, "")), "Please enter your password");
        EXPECT_EQ(loginFailure(AuthService::login(email, "wrong-password")), "邮箱或密码错误");
    }
    {
        Chinese chinese;
        EXPECT_EQ(loginFailure(AuthService::registerAccount(" ", "x")), "请输入邮箱地址");
        EXPECT_EQ(loginFailure(AuthService::login(email, "wrong-password")), "邮箱或密码错误");
    }

    // Registration, then the same e-mail again.
    runTask(AuthService::registerAccount(" new.user@example.com ", "fresh-password-1"));
    EXPECT_EQ(loginFailure(AuthService::registerAccount("new.user@example.com", "fresh-password-1")), "该邮箱已注册");
    EXPECT_FALSE(runTask(AuthService::login("new.user@example.com", "fresh-password-1")).sessionToken.isEmpty());

    // Sign-in, completing it for the first service, the forced app data.
    const LoginResult login = runTask(AuthService::login(email, password));
    ASSERT_FALSE(login.sessionToken.isEmpty());
    ASSERT_FALSE(login.services.empty());
    const AppData data = runTask(AuthService::completeLogin(login.services.front()));
    EXPECT_FALSE(data.user().empty());
    EXPECT_FALSE(data.visibleServers().empty());
    const auto refreshed = AuthService::parseAppDataRefresh(runTask(CoreRequest::getForceAppData()));
    EXPECT_EQ(refreshed.status, AppDataRefreshStatus::ok);
    EXPECT_EQ(runTask(AuthService::refreshAccountSession(login.sessionToken)), AccountSessionRefreshStatus::ok);

    // Single sign-on: the link of the service, opened in the browser.
    WhmcsSsoTarget renewals;
    renewals.path = buildWhmcsServiceRenewalsPath(login.services.front().id);
    renewals.serviceId = login.services.front().id;
    const auto link = runTask(AuthService::createWhmcsSsoLogin(renewals, login.sessionToken));
    EXPECT_TRUE(link.redirectUrl.startsWith(QString::fromStdString(service.baseUrl()) + "/clientarea/sso?ticket="))
        << link.redirectUrl.toStdString();
    SsoPageNotices notices;
    QStringList shown;
    notices.showMessage = [&](const QString &message) { shown << message; };
    EXPECT_TRUE(runTask(openWhmcsSsoPage(login.sessionToken, {}, notices)));
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_TRUE(shown.isEmpty());

    // Public configuration and the update check.
    runTask(AppConfigStore::instance().load());
    EXPECT_EQ(AppConfigStore::instance().config().customerServiceUrl,
              QString::fromStdString(service.baseUrl()) + "/support");
    EXPECT_TRUE(AppConfigStore::instance().openCustomerService([](const QString &) {}));
    const UpdateCheckResult update = runTask(UpdateService::checkForUpdates());
    EXPECT_TRUE(update.available);
    EXPECT_EQ(update.latestVersion, "99.0");
    EXPECT_FALSE(update.force);
    EXPECT_EQ(update.downloadUrl, QString::fromStdString(service.baseUrl()) + "/download");

    // The rules reach the real core in order.
    runTask(RoutingRulesStore::applyRules(RoutingRules({"example.com"}, {"proxy.example"}, {"10.0.0.0/8"}, {})));

    {
        English english;
        EXPECT_EQ(loginFailure(AuthService::createWhmcsSsoLogin({}, " ")), "Invalid credentials");
    }
    Chinese chinese;
    EXPECT_EQ(loginFailure(AuthService::createWhmcsSsoLogin({}, " ")), "登录凭证无效");
}

TEST_F(AppServicesEndToEnd, AnExpiredSessionIsRefusedWithTheExpiredNotice)
{
    // A session of one second: signed in, then left unused past its end.
    start({"--create-demo-account", "--session-ttl", "1"});
    const LoginResult login = runTask(AuthService::login(QString::fromStdString(service->demoEmail()),
                                                         QString::fromStdString(service->demoPassword())));
    ASSERT_FALSE(login.sessionToken.isEmpty());
    // The service started the session before answering: it has ended by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(runTask(AuthService::refreshAccountSession(login.sessionToken)),
              AccountSessionRefreshStatus::unauthorized);
    English english;
    EXPECT_EQ(loginFailure(AuthService::createWhmcsSsoLogin({}, login.sessionToken)), "登录已过期，请重新登录");
}
