// The privacy gate, the sign-in page and the registration page over the
// scripted core channel: the registration checks, sign-in failures, the saved
// session resumed or not, one service or none, the session saved in its order
// and kept out of the preferences, the debug lines and the crash log, the
// registration's return, the Return-key chain, and screenshots.
#include "app/auth_service.h"
#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/kit/alert_dialog.h"
#include "app/kit/controls.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/main_screen_state.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/app_pickers.h"
#include "app/screens/app_theme.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/login_page.h"
#include "app/screens/main_screen.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/settings_tab.h"
#include "platform/async/task.h"
#include "platform/secure_store.h"
#include "platform/url_opener.h"
#include "tests/support/screen_harness.h"
#include "tests/unit/app/main_screen_scenario.h"

#include <QLineEdit>
#include <QTest>

#include <fstream>
#include <sstream>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedAnswer;
using test::runTask;
using test::ScreenHarness;
using test::ScreenOptions;

// Builds one service record in the shape that is used both inside a sign-in reply and as the
// stored `saved_service`. Everything but token and status follows from the id: serviceJson(5,
// "t5") has domain "d5.example" and name "Plan 5". The tests later look for the same token in the
// setAccessToken call.
Json serviceJson(int id, const char *token, const char *status = "Active")
{
    Json item = Json::object();
    item["id"] = id;
    item["domain"] = "d" + std::to_string(id) + ".example";
    item["status"] = status;
    item["service_name"] = "Plan " + std::to_string(id);
    item["access_token"] = token;
    return item;
}

// The body goes in as a string, not as nested JSON, so a JSON body is serialized twice: once by
// the caller and again, escaped, by this dump. The status stands outside the body, which lets a
// case pair 502 with an empty body.
std::string envelope(int status, const std::string &body)
{
    Json reply = Json::object();
    reply["status_code"] = status;
    reply["body"] = body;
    return reply.dump();
}

// A successful reply has two layers of success: status 200 on the envelope and code 0 in the body.
// The account's session token and the list of services sit side by side under "data"; each service
// carries its own access token, which is a different secret.
std::string loginReply(const Json &services, const char *token = "session-secret-1")
{
    Json reply = Json::object();
    reply["code"] = 0;
    reply["data"] = Json{{"token", token}, {"my_services", services}};
    return envelope(200, reply.dump());
}

// A file that cannot be opened gives an empty text rather than an error. A check that something is
// absent therefore needs a second check that some expected text is present.
std::string fileText(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A memory store that remembers the order of its writes.
class RecordingSecureStore : public platform::MemorySecureStore {
public:
    // One key per write call, in call order and with repeats, so comparing the whole vector also
    // catches an extra or a doubled write. Values are looked up through entries() instead.
    std::vector<QString> writes;
    bool failReads = false;
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // This override contains no co_await or co_return, so it is a plain function: the
        // exception leaves the call itself, before a task exists.
        if (failReads)
            throw std::runtime_error("keychain locked");
        return MemorySecureStore::read(std::move(key));
    }
    QCoro::Task<bool> write(QString key, QString value) override
    {
        // The key is copied into the list before the next line moves it away; in the other order
        // the list could hold an emptied string.
        writes.push_back(key);
        return MemorySecureStore::write(std::move(key), std::move(value));
    }
};

// Each row passes the checks that come before the one it names, so the table fixes their order as
// well as their texts. An empty password, for example, must give the "enter your password" text
// although it is also shorter than six characters.
TEST(RegistrationChecks, FirstFailingCheckInOrder)
{
    // The expected notices are English literals, so the language has to be pinned for the whole
    // run of the table.
    test::PinnedLanguage english{QLocale(QLocale::English)};
    struct Case {
        const char *email, *password, *confirmation;
        const char *notice; // nullptr: passes
    };
    // The emoji literals are split before "de" because a hex escape takes in every hex digit that
    // follows; "\x80de" would be read as one escape. The last row is the counterpart of the
    // five-character one: six emoji are twelve UTF-16 units but six characters, which is just
    // enough. Its padded email shows that surrounding spaces do not fail the check.
    const Case cases[] = {
        {"   ", "secret", "secret", "Please enter your email address"},
        {"a@b.c", "", "", "Please enter your password"},
        {"a@b.c", "12345", "12345", "Password must be at least 6 characters"},
        // Five characters, six UTF-16 units: the emoji counts once.
        {"a@b.c",
         "ab\xF0\x9F\x98\x80"
         "de",
         "ab\xF0\x9F\x98\x80"
         "de",
         "Password must be at least 6 characters"},
        {"a@b.c", "123456", "123457", "Passwords do not match"},
        {"a@b.c", "123456", "123456", nullptr},
        {"a@b.c", "ab de ", "ab de ", nullptr}, // spaces count
        {" a@b.c ", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", nullptr},
    };
    for (const Case &c : cases) {
        // The notice is compared as a filled optional, so a check that wrongly passes shows up as
        // a mismatch. The password printed on failure tells which row it was.
        const auto result = validateRegistration(QString::fromUtf8(c.email), QString::fromUtf8(c.password),
                                                 QString::fromUtf8(c.confirmation));
        if (c.notice)
            EXPECT_EQ(result, std::optional<QString>(QString::fromUtf8(c.notice))) << c.password;
        else
            EXPECT_EQ(result, std::nullopt) << c.password;
    }
}

// Without margins the limit lies between 679 and 684. The second argument does more than reduce
// the height: 100 and 80 taken from 800 leave 620, which is below 679, and still the answer is
// false, while 700 with the same margins is compact.
TEST(AuthLayoutRule, Compact)
{
    EXPECT_TRUE(isCompactAuthViewport({550, 679}, {}));
    EXPECT_FALSE(isCompactAuthViewport({550, 684}, {}));
    EXPECT_TRUE(isCompactAuthViewport({550, 700}, {0, 100, 0, 80}));
    EXPECT_FALSE(isCompactAuthViewport({550, 800}, {0, 100, 0, 80}));
}

// Joins the scripted core of the base scenario with a recording store and a real shell. A test
// prepares the store and the core's answers first, then calls showLogin(), which builds the shell
// if open() has not been called, and afterwards reads pages, notices, calls and writes.
struct LoginPageTest : test::MainScreenScenario {
    // Shared with the platform layer, so a test can fill the store before a page reads it and
    // inspect it afterwards. The test framework builds a new fixture for each test, so no entries
    // carry over.
    std::shared_ptr<RecordingSecureStore> store = std::make_shared<RecordingSecureStore>();
    std::unique_ptr<ScreenHarness> h;

    LoginPageTest()
    {
        platform::setSecureStore(store);
        // Set for the whole fixture because signing in, resuming a session and signing out all
        // hand a token to the core.
        core.answer("setAccessToken", ScriptedAnswer::value(""));
    }
    ~LoginPageTest() override
    {
        // The order matters: the screen goes first, then settle() lets the work it left behind run
        // while this store is still installed, and the store is withdrawn last.
        h.reset();
        settle();
        platform::setSecureStore(nullptr);
    }

    // Language, theme and size are given when the harness is built, so changing one means a new
    // harness. Calling this again within a test replaces the shell and everything on it; page
    // pointers from before are then dead.
    void open(bool english = true, bool dark = false, QSize size = {550, 800})
    {
        // Destroys the old shell before the new one is built. The assignment below would otherwise
        // construct the second while the first was still alive.
        h.reset();
        ScreenOptions options;
        options.size = size;
        options.dark = dark;
        options.english = english;
        // A bare pointer into the fixture's clock, so the harness must not outlive it; the
        // destructor resets the harness while the base class is still whole.
        options.clock = &*clock;
        h = std::make_unique<ScreenHarness>(options);
        // The key is global and must follow every rebuild, or code that navigates through it would
        // still refer to the navigator destroyed above.
        rootNavigatorKey.attach(h->shell()->navigator());
    }

    // Puts the privacy gate with its sign-in page on the shell and waits until the saved session
    // has been looked at. With a valid saved service the main screen is showing on return, so
    // callers that expect this ignore the result and ask currentPage(). Notices raised during
    // opening are dropped.
    LoginPage *showLogin()
    {
        if (!h)
            open();
        auto *gate = new AppPrivacyGate;
        // The gate must already hold its LoginPage when constructed, since the cast is not
        // checked. The QPointer turns null if a resumed session destroys the page while this
        // helper waits.
        QPointer<LoginPage> page = static_cast<LoginPage *>(gate->child());
        // Taken before the gate is shown, while the page certainly exists; afterwards the check
        // may already have replaced it.
        auto checked = page->savedSessionChecked();
        h->setPage(gate);
        run(std::move(checked));
        h->advance(400ms);
        notices.clear();
        return page.data();
    }

    // MainScreen and RegisterPage are navigator pages themselves and can be cast directly. The
    // first sign-in page sits inside the gate, so tests reach it with findChild, which does not
    // consider the page object itself; after a sign-out the LoginPage is the page and a cast is
    // right.
    QWidget *currentPage() const { return h->shell()->navigator()->currentPage(); }

    // Types into the fields as they are, so a test that signs in repeatedly with this helper
    // clears them first. To retry with the same input, tests tap the button alone.
    void signIn(LoginPage *page, const QString &email, const QString &password)
    {
        h->type(page->emailField(), email);
        h->type(page->passwordField(), password);
        h->tap(page->signInButton());
        settle(500ms);
        h->advance(400ms);
    }
};

TEST_F(LoginPageTest, SignInFailuresShowTheirTexts)
{
    LoginPage *page = showLogin();
    ASSERT_FALSE(page->isCheckingSavedSession());
    struct Case {
        const char *email;
        std::optional<std::string> answer; // the "request" envelope; none: the channel fails
        const char *notice;
    };
    // The last two rows tell two failures apart: a 502 without a body gives the sign-in text, a
    // failing channel gives the request text, and the channel's own "connection refused" is not
    // shown. Where the service sends a message, as with 401, that message is the notice.
    const Case cases[] = {
        {"", std::nullopt, "Please enter your email address"},
        {"a@b.c", envelope(401, R"({"code":401,"message":"Wrong e-mail or password"})"), "Wrong e-mail or password"},
        {"a@b.c", envelope(502, ""), "Sign-in failed. Please try again later."},
        {"a@b.c", std::nullopt, "Request failed. Please try again later."},
    };
    for (const Case &c : cases) {
        notices.clear();
        // The row with an empty email scripts no answer, because the check on the form stops it
        // before a request; an answer prepared there would be left over for the next row.
        if (c.answer)
            core.answerOnce("request", ScriptedAnswer::value(*c.answer));
        else if (*c.email)
            core.answerOnce("request", ScriptedAnswer::error("failed", "connection refused"));
        page->emailField()->setText({});
        page->passwordField()->setText({});
        signIn(page, QString::fromUtf8(c.email), "pw-1");
        // Compares the whole list, so a second notice for the same failure would also fail here.
        EXPECT_EQ(notices, std::vector<QString>{QString::fromUtf8(c.notice)}) << c.email;
        EXPECT_FALSE(page->isLoading());
        // The very same page object must still be up, not a new one that looks alike.
        EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    }
}

// Signs in twice, first with a failing channel and then with success, so that the crash log has an
// entry to search. Three secrets are then looked for in the preferences, the debug lines and the
// crash log: the password, the account's session token and the service's access token.
TEST_F(LoginPageTest, OneServiceSignsInSavesTheSessionInOrderAndKeepsSecretsOutOfFilesAndLogs)
{
    test::WithoutTestEnvironment live;
    CrashLogger::init();
    LoginPage *page = showLogin();
    // A failure first, which the crash log records.
    core.answerOnce("request", ScriptedAnswer::error("failed", "connection refused"));
    signIn(page, "user@example.com", "pw-very-secret");
    // Without the box set, the password would not be among the stored keys expected below. The
    // fields still hold the input of the failed attempt, so tapping the button is enough.
    page->setRememberPassword(true);
    core.answerOnce("request", ScriptedAnswer::value(loginReply(Json::array({serviceJson(5, "access-secret-5")}))));
    h->tap(page->signInButton());
    settle(500ms);
    h->advance(400ms);

    auto *screen = qobject_cast<MainScreen *>(currentPage());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->state().service().id, 5);
    // Lets the main screen finish its start-up before the store and the calls are read, so that
    // work still under way cannot change them between the checks.
    run(screen->state().bootstrapFinished());
    EXPECT_EQ(store->writes,
              (std::vector<QString>{"saved_service", "account_session_token", "my_services", "saved_login_password"}));
    EXPECT_EQ(store->entries().at("account_session_token"), "session-secret-1");
    EXPECT_EQ(store->entries().at("saved_login_password"), "pw-very-secret");
    // The core receives the access token of the chosen service, not the session token of the
    // account.
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "access-secret-5");

    const std::string prefsText = fileText(prefsFile());
    // The email does belong in the preferences. Finding it proves that the file was written and
    // read, without which the searches for secrets below would succeed on an empty text.
    EXPECT_NE(prefsText.find("user@example.com"), std::string::npos) << prefsText;
    for (const char *secret : {"pw-very-secret", "session-secret-1", "access-secret-5"}) {
        EXPECT_EQ(prefsText.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(debug.contains(secret)) << secret;
        EXPECT_EQ(fileText(CrashLogger::logFilePath()).find(secret), std::string::npos) << secret;
    }
    // The same safeguard for the crash log: it must hold the entry of the failed attempt for the
    // absence of secrets to mean something.
    EXPECT_NE(fileText(CrashLogger::logFilePath()).find("LoginPage"), std::string::npos);
}

// The sign-in request itself succeeds here and the load of the single service fails afterwards, so
// two answers are scripted per case. The host's own message is replaced by the fixed text, while
// the message in a 401 body from the service is shown as it is.
TEST_F(LoginPageTest, OneServiceWhoseLoadFailsShowsOnlyTheSignInErrorOrTheFixedText)
{
    LoginPage *page = showLogin();
    struct Case {
        const char *name;
        ScriptedAnswer getForceAppData;
        const char *notice;
    };
    const Case cases[] = {
        {"host's message", ScriptedAnswer::error("failed", "宿主错误：钥匙串不可用"),
         "Sign-in failed. Please try again later."},
        {"refused", ScriptedAnswer::value(R"({"status_code":401,"body":"{\"message\":\"Token expired\"}"})"),
         "Token expired"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        core.answerOnce("request", ScriptedAnswer::value(loginReply(Json::array({serviceJson(5, "t5")}))));
        core.answerOnce("getForceAppData", c.getForceAppData);
        page->emailField()->setText({});
        page->passwordField()->setText({});
        signIn(page, "user@example.com", "pw-1");
        EXPECT_EQ(notices, std::vector<QString>{QString::fromUtf8(c.notice)});
        // The button must be usable again, as the next case signs in on the same page.
        EXPECT_FALSE(page->isLoading());
    }
}

TEST_F(LoginPageTest, AStoreThatCannotBeReadLeavesTheFormEmptyAndStillWelcomesTheRegistration)
{
    runTask(saveRememberedLoginCredentials("kept@example.com", "kept-pw", true));
    // Switched on only after the credentials are saved, so there really is something that the page
    // fails to read.
    store->failReads = true;
    LoginPage *page = showLogin();
    EXPECT_FALSE(page->isCheckingSavedSession());
    EXPECT_EQ(page->emailField()->text(), "");

    h->tap(page->registerLink());
    h->advance(400ms);
    auto *reg = qobject_cast<RegisterPage *>(currentPage());
    ASSERT_NE(reg, nullptr);
    h->type(reg->emailField(), "new@example.com");
    h->type(reg->passwordField(), "abcdef");
    h->type(reg->confirmField(), "abcdef");
    core.answerOnce("request", ScriptedAnswer::value(envelope(200, R"({"code":0,"message":"ok"})")));
    h->tap(reg->registerButton());
    settle();
    h->advance(400ms);
    EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    // While reads fail, the email returned by the registration is not filled in, unlike in
    // RegistrationReturnsTheTrimmedEmailOnce below; the welcoming notice must appear all the same.
    EXPECT_EQ(page->emailField()->text(), "");
    EXPECT_EQ(notices, std::vector<QString>{"Registration successful. Please sign in."});
}

TEST_F(LoginPageTest, RememberedCredentialsFillTheFormAndAClearBoxForgetsThem)
{
    runTask(saveRememberedLoginCredentials("kept@example.com", "kept-pw", true));
    LoginPage *page = showLogin();
    EXPECT_TRUE(page->rememberPassword());
    EXPECT_EQ(page->emailField()->text(), "kept@example.com");
    EXPECT_EQ(page->passwordField()->text(), "kept-pw");
    // The whole row toggles the box.
    h->tapAt(page->rememberRow(), {page->rememberRow()->width() - 5, page->rememberRow()->height() / 2});
    // The tap landed five pixels from the row's right edge, so it is the row and not just the box
    // that reacts.
    EXPECT_FALSE(page->rememberPassword());
    core.answerOnce("request", ScriptedAnswer::value(loginReply(Json::array({serviceJson(5, "t5")}))));
    h->tap(page->signInButton());
    settle(500ms);
    ASSERT_NE(qobject_cast<MainScreen *>(currentPage()), nullptr);
    // Loads the credentials afresh instead of asking the page, which shows that the cleared box
    // reached the storage. The password's entry must be gone altogether, not left with an empty
    // value.
    const RememberedLoginCredentials after = runTask(loadRememberedLoginCredentials());
    EXPECT_FALSE(after.rememberPassword);
    EXPECT_EQ(store->entries().count("saved_login_password"), 0u);
}

TEST_F(LoginPageTest, NoServiceOpensTheDialogAndStaysOnTheFormWithoutASession)
{
    LoginPage *page = showLogin();
    core.answerOnce("request", ScriptedAnswer::value(loginReply(Json::array())));
    signIn(page, "user@example.com", "pw-1");
    auto *dialog = h->shell()->findChild<NoAvailableServicesDialog *>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(h->findText("No available services"), nullptr);
    h->tap(dialog->laterButton());
    h->advance(400ms);
    EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    // An account without services leaves nothing behind: neither a session token nor an empty
    // service list is written.
    EXPECT_TRUE(store->writes.empty());
    EXPECT_FALSE(page->isLoading());
    EXPECT_EQ(page->emailField()->text(), "user@example.com");
}

TEST_F(LoginPageTest, SeveralServicesOpenTheServiceSheet)
{
    LoginPage *page = showLogin();
    const Json services = Json::array({serviceJson(5, "t5"), serviceJson(6, "t6")});
    // Dismissed: the form, unchanged, no session.
    core.answerOnce("request", ScriptedAnswer::value(loginReply(services)));
    signIn(page, "user@example.com", "pw-1");
    auto *sheet = h->shell()->findChild<PlanSelectionSheet *>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->cardCount(), 2);
    // Closes the sheet without a choice. The sign-in must then end as if it had not happened: same
    // page, password still typed, nothing written.
    kit::closeModal(sheet);
    h->advance(400ms);
    EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    EXPECT_EQ(page->passwordField()->text(), "pw-1");
    EXPECT_TRUE(store->writes.empty());

    // The second one chosen: the main screen for it, the session saved.
    core.answerOnce("request", ScriptedAnswer::value(loginReply(services)));
    h->tap(page->signInButton());
    settle(500ms);
    h->advance(400ms);
    sheet = h->shell()->findChild<PlanSelectionSheet *>();
    ASSERT_NE(sheet, nullptr);
    // The index counts from zero, so 1 picks the card of service 6.
    sheet->choose(1);
    h->tap(sheet->confirmButton());
    settle(500ms);
    h->advance(400ms);
    auto *screen = qobject_cast<MainScreen *>(currentPage());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->state().service().id, 6);
    EXPECT_EQ(runTask(loadSavedService())->id, 6);
    // The full list is kept, not just the chosen service, which is what lets the settings offer a
    // switch later.
    EXPECT_EQ(runTask(loadMyServices())->size(), 2u);
}

TEST_F(LoginPageTest, SavedSessionResumesOrFallsBackToTheForm)
{
    // A valid saved session: straight to the main screen for it.
    store->put("saved_service", QString::fromStdString(serviceJson(9, "access-9").dump()));
    showLogin();
    auto *screen = qobject_cast<MainScreen *>(currentPage());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->state().service().id, 9);
    EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "access-9");
    EXPECT_TRUE(notices.empty());

    // The service refuses the token: the form, without a notice.
    core.answerOnce("getForceAppData", ScriptedAnswer::value(R"({"code":401,"message":"token expired"})"));
    LoginPage *page = showLogin();
    EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    EXPECT_FALSE(page->isCheckingSavedSession());
    EXPECT_TRUE(notices.empty());

    // Not a JSON object: deleted, the form shown.
    for (const char *bad : {"[]", "not json"}) {
        store->put("saved_service", QString::fromUtf8(bad));
        page = showLogin();
        EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page) << bad;
        // "[]" is valid JSON but not an object, and "not json" does not parse at all; both count
        // as unusable. The entry is removed, so the next start does not stumble over it again.
        EXPECT_EQ(store->entries().count("saved_service"), 0u) << bad;
        EXPECT_TRUE(debug.contains("[LoginPage] Auto-login failed: saved_service is not valid JSON")) << bad;
    }
}

// Builds the gate by hand because showLogin() waits for the check to end, and here the state
// during the check is what matters.
TEST_F(LoginPageTest, OutsideTheTestEnvironmentTheSpinnerComesFirst)
{
    test::WithoutTestEnvironment live;
    open();
    // Parks the call that the saved session depends on, which keeps the check open until
    // release().
    hold("core.getForceAppData");
    store->put("saved_service", QString::fromStdString(serviceJson(9, "access-9").dump()));
    auto *gate = new AppPrivacyGate;
    h->setPage(gate);
    EXPECT_TRUE(gate->isReady());
    auto *page = static_cast<LoginPage *>(gate->child());
    settle();
    EXPECT_TRUE(page->isCheckingSavedSession());
    EXPECT_FALSE(page->signInButton()->isVisible());
    // The answer is scripted while the call is still parked; it is taken when release() lets the
    // call go on.
    core.answerOnce("getForceAppData", ScriptedAnswer::error("failed", "down"));
    release(0);
    settle();
    EXPECT_FALSE(page->isCheckingSavedSession());
    EXPECT_TRUE(page->signInButton()->isVisible());
}

TEST_F(LoginPageTest, RegistrationReturnsTheTrimmedEmailOnce)
{
    LoginPage *page = showLogin();
    h->tap(page->registerLink());
    h->advance(400ms);
    auto *reg = qobject_cast<RegisterPage *>(currentPage());
    ASSERT_NE(reg, nullptr);
    h->type(reg->emailField(), "  new@example.com ");
    h->type(reg->passwordField(), "abcdef");
    h->type(reg->confirmField(), "abcdef");
    // Keeps the first request in flight, so the second Return arrives while the page is still
    // registering. One parked call then means that one registration was sent.
    hold("core.request");
    // Return in the confirmation field twice: one registration.
    QTest::keyClick(reg->confirmField()->lineEdit(), Qt::Key_Return);
    QTest::keyClick(reg->confirmField()->lineEdit(), Qt::Key_Return);
    settle();
    ASSERT_EQ(parkedCount(), 1u);
    EXPECT_TRUE(reg->isLoading());
    // With a single request parked, the newest journal entry is the registration. Its body is JSON
    // text, which is why the trimmed email is searched for as a substring.
    const auto *body = journal->entries.back().call.argument("body");
    ASSERT_NE(body, nullptr);
    EXPECT_NE(body->asString()->find("\"email\":\"new@example.com\""), std::string::npos) << *body->asString();
    core.answerOnce("request", ScriptedAnswer::value(envelope(200, R"({"code":0,"message":"ok"})")));
    release(0);
    settle();
    h->advance(400ms);
    EXPECT_EQ(currentPage()->findChild<LoginPage *>(), page);
    EXPECT_EQ(page->emailField()->text(), "new@example.com");
    EXPECT_EQ(notices, std::vector<QString>{"Registration successful. Please sign in."});

    // A registration failure keeps the page with the service's message.
    notices.clear();
    // Lifts the hold, so the next registration is answered without a release().
    journal->held.clear();
    h->tap(page->registerLink());
    h->advance(400ms);
    reg = qobject_cast<RegisterPage *>(currentPage());
    h->type(reg->emailField(), "x@example.com");
    h->type(reg->passwordField(), "abcdef");
    h->type(reg->confirmField(), "abcdef");
    // The status is 200, so it is the code in the body that marks the refusal.
    core.answerOnce("request", ScriptedAnswer::value(envelope(200, R"({"code":1,"message":"E-mail taken"})")));
    h->tap(reg->registerButton());
    settle();
    EXPECT_EQ(currentPage(), reg);
    EXPECT_FALSE(reg->isLoading());
    EXPECT_EQ(notices, std::vector<QString>{"E-mail taken"});

    // The page gone before the answer: nothing shown.
    notices.clear();
    hold("core.request");
    h->tap(reg->registerButton());
    settle();
    h->tap(reg->backLink()); // ignored while registering
    EXPECT_EQ(currentPage(), reg);
    // Goes through the navigator directly, since the back link does nothing during a registration.
    // The late answer then finds its page gone.
    h->shell()->navigator()->popPage(reg);
    h->advance(400ms);
    core.answerOnce("request", ScriptedAnswer::value(envelope(200, R"({"code":1,"message":"late"})")));
    // Releases the newest parked call, whatever number of calls the journal still counts before
    // it.
    release(parkedCount() - 1);
    settle();
    EXPECT_TRUE(notices.empty());
}

TEST_F(LoginPageTest, ReturnKeyMovesThroughTheFields)
{
    LoginPage *page = showLogin();
    // In Qt a widget has keyboard focus only within the active window, so hasFocus() below depends
    // on this.
    h->shell()->window()->activateWindow();
    page->emailField()->lineEdit()->setFocus();
    QTest::keyClick(page->emailField()->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(page->passwordField()->lineEdit()->hasFocus());
    EXPECT_EQ(page->passwordField()->lineEdit()->echoMode(), QLineEdit::Password);
}

TEST_F(LoginPageTest, SignOutLandsOnANewSignInPage)
{
    store->put("saved_service", QString::fromStdString(serviceJson(9, "access-9").dump()));
    showLogin();
    ASSERT_NE(qobject_cast<MainScreen *>(currentPage()), nullptr);
    run(performLogout());
    h->advance(400ms);
    // The page is cast directly because sign-out shows a LoginPage of its own, without the gate
    // around it.
    EXPECT_NE(qobject_cast<LoginPage *>(currentPage()), nullptr);
    EXPECT_EQ(store->entries().count("saved_service"), 0u);
}

// Sign-out (or an expired session) with a sheet or dialog of the main screen
// open: it closes with the pages, and the user's next tap where its button
// stood reaches the sign-in page, not the ended session.
TEST_F(LoginPageTest, SignOutClosesEveryOpenSheetAndDialog)
{
    platform::ScopedRecordingUrlOpener opener;
    // Two services, so that the sheet offers one other than the current service 9; index 1 is
    // service 10.
    const QString services =
        QString::fromStdString(Json::array({serviceJson(9, "access-9"), serviceJson(10, "access-10")}).dump());
    struct Case {
        const char *name;
        // Opens the modal over the main screen; answers the control that would act.
        std::function<QWidget *(MainScreen *)> open;
    };
    // Gives the opening time to finish, then answers the content of the topmost modal, or null if
    // none is open. The openers pass that null on, and the assertion in the loop reports the case.
    const auto modal = [this]() -> QWidget * {
        h->advance(400ms);
        kit::ModalLayer *layer = kit::topModalOf(h->shell());
        return layer ? layer->content() : nullptr;
    };
    const Case cases[] = {
        {"service sheet",
         [&](MainScreen *screen) -> QWidget * {
             screen->settingsTab()->tile(SettingsTab::switchService)->click();
             settle();
             auto *sheet = qobject_cast<PlanSelectionSheet *>(modal());
             if (!sheet)
                 return nullptr;
             sheet->choose(1);
             return sheet->confirmButton();
         }},
        {"mode sheet",
         [&](MainScreen *screen) -> QWidget * {
             screen->settingsTab()->tile(SettingsTab::currentMode)->click();
             auto *sheet = qobject_cast<ModeSelectionSheet *>(modal());
             if (!sheet)
                 return nullptr;
             sheet->choose("global");
             return sheet->confirmButton();
         }},
        {"port sheet",
         [&](MainScreen *screen) -> QWidget * {
             // This case has a page pushed over the main screen and a sheet over that page;
             // sign-out has to remove both.
             screen->settingsTab()->tile(SettingsTab::advanced)->click();
             h->advance(400ms);
             auto *page = qobject_cast<AdvancedSettingsPage *>(currentPage());
             if (!page)
                 return nullptr;
             page->proxyPortRow()->click();
             auto *sheet = qobject_cast<ProxyPortSheet *>(modal());
             if (!sheet)
                 return nullptr;
             // Differs from the 7897 expected at the end, so a confirm that still got through
             // would show in the preferences.
             h->type(sheet->field(), "8080");
             return sheet->confirmButton();
         }},
        {"update dialog",
         [&](MainScreen *screen) -> QWidget * {
             UpdateCheckResult update;
             update.available = true;
             update.latestVersion = "9.9";
             update.downloadUrl = "https://example.com/d";
             // The dialog is awaited by nobody here: waiting for its answer would block the opener
             // before it could return the button.
             platform::detach(showAppUpdateDialog(screen->settingsTab(), update, {}));
             auto *alert = qobject_cast<kit::AlertDialog *>(modal());
             return alert ? alert->defaultButton() : nullptr;
         }},
        {"appearance picker",
         [&](MainScreen *screen) -> QWidget * {
             platform::detach(showAppThemePicker(screen->settingsTab()));
             QWidget *content = modal();
             return content ? h->findText("Dark") : nullptr;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for every case, because the sign-out of the previous one erased the saved
        // service.
        store->put("saved_service", QString::fromStdString(serviceJson(9, "access-9").dump()));
        store->put("my_services", services);
        store->put("account_session_token", "session-1");
        open();
        showLogin();
        auto *screen = qobject_cast<MainScreen *>(currentPage());
        ASSERT_NE(screen, nullptr);
        QWidget *control = c.open(screen);
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(control->isEnabled());
        // Taken before the sign-out, as the control disappears with its sheet. Shell coordinates
        // stay valid afterwards.
        const QPoint at = control->mapTo(h->shell(), control->rect().center());
        // From here on the journal holds just what the sign-out and the tap after it cause, so
        // opening the modal cannot spoil the count of mode calls.
        clearCalls();

        run(performLogout());
        h->advance(400ms);
        ASSERT_NE(qobject_cast<LoginPage *>(currentPage()), nullptr);
        EXPECT_EQ(kit::topModalOf(h->shell()), nullptr);
        // childAt answers the widget now lying at the old spot, or null when there is none; the
        // point is mapped into that widget's own coordinates for the tap.
        if (QWidget *hit = h->shell()->childAt(at))
            h->tapAt(hit, hit->mapFrom(h->shell(), at));
        settle(500ms);
        h->advance(400ms);

        EXPECT_EQ(store->entries().count("saved_service"), 0u);
        // Sign-out clears the core's token by setting an empty one. Had the tap reached the
        // service sheet's button, another token could have followed it.
        EXPECT_EQ(argumentOf(core, "setAccessToken", "token"), "");
        const test::Calls after = calls();
        EXPECT_EQ(std::count(after.begin(), after.end(), "core.setTagAndMode"), 0);
        EXPECT_EQ(DesktopPrefs::loadProxyPort(), 7897);
        EXPECT_TRUE(opener->opened().empty());
        EXPECT_EQ(AppThemeController::instance().themeMode(), ThemeMode::system);
    }
}

TEST_F(LoginPageTest, Screenshots)
{
    // Two themes, two languages and two heights make eight rounds with two pictures each. Every
    // round opens a new shell, and the names spell out the combination, such as
    // "login_dark_en_684". The lower height is the one that AuthLayoutRule above gives as just not
    // compact.
    for (const bool dark : {false, true}) {
        for (const bool english : {false, true}) {
            for (const QSize size : {QSize(550, 800), QSize(550, 684)}) {
                const QString suffix = QString(dark ? "_dark" : "_light") + (english ? "_en" : "_zh") + "_" +
                                       QString::number(size.height());
                open(english, dark, size);
                LoginPage *page = showLogin();
                h->advance(300ms);
                EXPECT_NE(h->findText(english ? "Remember password" : "记住密码"), nullptr);
                EXPECT_EQ(page->signInButton()->text(), english ? "Sign in" : "登 录");
                h->screenshot("login" + suffix);
                h->tap(page->registerLink());
                h->advance(400ms);
                EXPECT_NE(h->findText(english ? "Create account" : "创建账号"), nullptr);
                h->screenshot("register" + suffix);
            }
        }
    }
}

} // namespace
} // namespace vorn::app
