/*
 * Drives the crash logger and the error reporter from a raised error to its final form: a redacted
 * line in a log file under a temporary home, or an event received by a local fake endpoint. Tests
 * that expect output first switch off the test environment, which otherwise keeps both channels
 * silent. Process-wide handlers are reset around each fixture test, and CrashLogger::init then
 * installs its own on top of those it finds, so a test sets its handlers before that call.
 * Outcomes that leave no file or event are read from captured debug lines.
 */
#include "app/error_text.h"
#include "app/filesystem_errors.h"
#include "app/sentry_reporting.h"
#include "foundations_support.h"
#include "platform/debug_log.h"
#include "platform/preferences_store.h"
#include "platform/sentry_client.h"
#include "tests/support/fake_sentry.h"

#include <QEventLoop>
#include <QTimer>
#include <regex>

#include <sys/stat.h>

using namespace vorn;
using namespace std::chrono_literals;
using app::CrashLogger;

namespace {

// Builds the pointer without a throw. The concrete type matters, because a report carries it as
// "std::runtime_error".
std::exception_ptr errorWith(const std::string &text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// The mask drops the file type bits, so the result compares directly with a mode such as 0600.
mode_t modeOf(const std::filesystem::path &path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class CrashLogTest : public test::FoundationsTest {};

} // namespace

TEST(CrashLogFormat, RecordLineAndStackTrace)
{
    // An empty stack adds no blank line. With a stack, the frames are separated by a plain line
    // feed and only the end of the whole record gets the carriage return, so CRLF marks where one
    // record stops.
    EXPECT_EQ(CrashLogger::formatRecord("2024-03-05T09:07:02.045", "LoginPage", false, "boom", ""),
              "2024-03-05T09:07:02.045 [ui/LoginPage] boom\r\n");
    EXPECT_EQ(CrashLogger::formatRecord("2024-03-05T09:07:02.045", "qt", true, "bad", "#0 a\n#1 b"),
              "2024-03-05T09:07:02.045 [ui/qt/fatal] bad\n#0 a\n#1 b\r\n");
    // Secrets never reach the log.
    EXPECT_EQ(CrashLogger::formatRecord("t", "AuthService.login", false,
                                        "failed: password=hunter2 https://b.test/sso?token=abc", ""),
              "t [ui/AuthService.login] failed: password=<redacted> https://b.test/sso?<redacted>\r\n");
}

TEST_F(CrashLogTest, InitWritesThePrivateStartLineAndRecordsAppend)
{
    test::WithoutTestEnvironment live;
    CrashLogger::init();
    CrashLogger::init(); // once per process
    // With remote off the record goes to the file alone, so this test needs no reporting client.
    CrashLogger::recordError("LoginPage", errorWith("first"), "#0 frame", {.remote = false});

    const auto text = test::readFile(logFile());
    const std::regex expected(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[ui/app\] vornapp started pid=\d+ targets=1\r\n)"
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[ui/LoginPage\] first\n#0 frame\r\n)");
    // The whole file has to match, not just a part of it. A second start line from the repeated
    // init would therefore fail here.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // Only the owner may read the log or enter its folder, as records can hold private details.
    EXPECT_EQ(modeOf(logFile()), 0600u);
    EXPECT_EQ(modeOf(logFile().parent_path()), 0700u);
}

TEST_F(CrashLogTest, TestEnvironmentWritesNothingAndInstallsNoHooks)
{
    CrashLogger::init();
    CrashLogger::recordError("LoginPage", errorWith("x"));
    // Not even the support folder is created, so the logger leaves no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(appSupport()));
    platform::DebugCapture capture;
    platform::reportFrameworkError(errorWith("escaped"));
    // This text comes from the default handling of an uncaught error, which shows that init left
    // the framework handler alone.
    EXPECT_TRUE(capture.contains("uncaught error in the event loop: escaped"));
}

TEST_F(CrashLogTest, LogFallsBackToTheTemporaryFolderWithoutHome)
{
    test::ScopedEnv noHome("HOME", "");
    EXPECT_EQ(CrashLogger::logFilePath(),
              std::filesystem::temp_directory_path() / "Library/Application Support/vornapp/logs/vornapp.log");
}

TEST_F(CrashLogTest, UnwritableFolderGivesNoTargetAndEveryRecordRetries)
{
    test::WithoutTestEnvironment live;
    // A regular file in the place of a parent folder makes creating the log folder fail for every
    // user, root included, so this test needs no change of permissions.
    test::writeFile(home / "blocker", "a file where a folder should be");
    CrashLogger::setTargetPathsForTesting({home / "blocker/logs/vornapp.log"});
    platform::DebugCapture capture;
    CrashLogger::init();
    EXPECT_TRUE(CrashLogger::targetsForTesting().empty());
    CrashLogger::recordError("LoginPage", errorWith("lost"), {}, {.remote = false});

    int skips = 0;
    int allFailed = 0;
    for (const auto &line : capture.lines()) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test, and its result adds 0 or 1 to the count.
        skips += line.rfind("[CrashLogger] skip ", 0) == 0;
        allFailed += line.rfind("[CrashLogger] all log targets failed: ", 0) == 0;
    }
    EXPECT_EQ(skips, 3);     // init, then the start line and the record each resolve again
    EXPECT_EQ(allFailed, 2); // the start line and the record
    // A record that no target accepts still shows its text in the debug output.
    EXPECT_TRUE(capture.contains("] lost"));
}

TEST_F(CrashLogTest, RefusedTargetIsGivenUpAndResolvedAgainWhenTheListEmpties)
{
    // Mode 0555 lets a user enter the folder but not create a file in it, and 0755 on the home
    // folder lets another user get that far. Root is not bound by these modes, so the body runs
    // unprivileged.
    const auto folder = home / "locked";
    std::filesystem::create_directories(folder);
    ::chmod(home.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0555);
    // The body answers with a number instead of test assertions: 3 or 4 names the check that
    // failed, 0 means that both held.
    const int result = test::runUnprivileged([&] {
        test::WithoutTestEnvironment live;
        CrashLogger::setTargetPathsForTesting({folder / "vornapp.log"});
        platform::DebugCapture capture;
        CrashLogger::init();
        if (CrashLogger::targetsForTesting().size() != 0)
            return 3; // the refused target was dropped after the start line
        if (!capture.contains("[CrashLogger] write failed (") || !capture.contains("all log targets failed"))
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

TEST_F(CrashLogTest, HooksRecordFatalAndCallThePreviousHandlers)
{
    test::WithoutTestEnvironment live;
    int previousFramework = 0;
    int previousAsync = 0;
    // Both handlers have to be in place before init, which keeps them and calls them after its own
    // work. Set later, they would replace the logger's hooks and nothing would be recorded.
    platform::setFrameworkErrorHandler([&](std::exception_ptr, const std::string &) {
        ++previousFramework;
        return false;
    });
    platform::setErrorHook([&](std::exception_ptr) { ++previousAsync; });
    CrashLogger::init();

    // The result is false, the same answer that the previous framework handler gives.
    EXPECT_FALSE(platform::reportFrameworkError(errorWith("widget failed"), "#0 paint"));
    // A detached failure takes the other hook, so its source reads "async" where a framework error
    // reads "qt". Both are marked fatal.
    platform::reportDetachedError(errorWith("task failed"));
    EXPECT_EQ(previousFramework, 1);
    EXPECT_EQ(previousAsync, 1);
    const auto text = test::readFile(logFile());
    EXPECT_NE(text.find("[ui/qt/fatal] widget failed\n#0 paint\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ui/async/fatal] task failed\r\n"), std::string::npos) << text;
}

TEST_F(CrashLogTest, AnExceptionOutOfAQtCallbackIsRecordedAsFatalAndTheLoopGoesOn)
{
    test::WithoutTestEnvironment live;
    CrashLogger::init();
    // A timer's slot and a queued call throw in a running event loop; the loop
    // then still runs the work queued after them.
    QEventLoop loop;
    // Tells the two ways out of the loop apart: the last queued callback sets it before quitting,
    // while the 5000 ms guard quits and leaves it false.
    bool after = false;
    QTimer::singleShot(0, [] { throw std::runtime_error("slot failed"); });
    QMetaObject::invokeMethod(
        &loop, [] { throw std::logic_error("queued call failed"); }, Qt::QueuedConnection);
    QTimer::singleShot(0, &loop, [&] {
        after = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit); // a guard: a broken loop fails below
    loop.exec();
    EXPECT_TRUE(after);
    const auto text = test::readFile(logFile());
    EXPECT_NE(text.find("[ui/qt/fatal] slot failed"), std::string::npos) << text;
    EXPECT_NE(text.find("[ui/qt/fatal] queued call failed"), std::string::npos) << text;
}

TEST(FilesystemErrors, AccessRefusalsAreRecognised)
{
    using platform::PreferencesError;
    using platform::PreferencesErrorKind;
    // Typed errors are judged by their kind or code: EACCES and EIO count as refusals, ENOENT does
    // not. Plain errors are judged by their text, in English or Chinese. A thrown int has neither,
    // and gives false instead of failing.
    const std::pair<std::exception_ptr, bool> cases[] = {
        {std::make_exception_ptr(PreferencesError(PreferencesErrorKind::accessDenied, "x", 13)), true},
        {std::make_exception_ptr(PreferencesError(PreferencesErrorKind::format, "FormatException: y")), false},
        {std::make_exception_ptr(
             std::filesystem::filesystem_error("f", std::error_code(EACCES, std::generic_category()))),
         true},
        {std::make_exception_ptr(std::system_error(EIO, std::generic_category())), true},
        {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())), false},
        {errorWith("OS Error: Input/output error, errno = 5"), true},
        {errorWith("Access is denied."), true},
        {errorWith("PathAccessException: Cannot open file"), true},
        {errorWith("拒绝访问"), true},
        {errorWith("errno = 50"), true}, // the text rule, as given, also matches longer numbers
        {errorWith("disk full"), false},
        {std::make_exception_ptr(42), false},
    };
    for (const auto &[error, expected] : cases)
        EXPECT_EQ(app::isFilesystemAccessDeniedError(error), expected) << app::errorText(error);
}

// Error reports through the app's reporter, against the local fake endpoint.
class ReportingTest : public test::FoundationsTest {
protected:
    test::FakeSentry fake;
    // A destructor's body runs before the members are destroyed, so the client is closed while the
    // fake endpoint still exists.
    ~ReportingTest() override { platform::sentry::Client::instance().close(); }

    // Runs the body inside the reporter and returns what the reporter returns. The fixed 7 lets a
    // test see that the runner was called and its result passed through.
    int runReporting(const std::string &dsn, const std::function<void()> &body)
    {
        app::SentryReportingOptions options;
        options.dsn = dsn;
        // The fake endpoint is reached over plain HTTP on this machine, which has to be allowed
        // explicitly.
        options.allowLoopbackHttp = true;
        return app::initSentryReporting(
            [&] {
                body();
                return 7;
            },
            options);
    }
};

TEST_F(ReportingTest, RecordedErrorArrivesWithSourceLevelReleaseAndEnvironment)
{
    test::WithoutTestEnvironment live;
    const int code = runReporting(fake.dsn(), [] {
        CrashLogger::init();
        CrashLogger::recordError("AuthService.login",
                                 errorWith("login failed for token=tok123 at https://b.test/sso?k=v"), "#0 login");
    });
    EXPECT_EQ(code, 7);
    // Delivery does not happen within the record call, so the test waits for the event before
    // reading it.
    ASSERT_TRUE(fake.waitFor(1));
    const auto received = fake.received();
    ASSERT_EQ(received.size(), 1u);
    const auto &event = received[0].event;
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["release"], app::sentryRelease());
    EXPECT_EQ(app::sentryRelease(), "vornapp@1.0.0+1");
    EXPECT_EQ(event["tags"]["source"], "AuthService.login");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
    EXPECT_EQ(event["exception"]["values"][0]["value"],
              "login failed for token=<redacted> at https://b.test/sso?<redacted>");
    // The raw body is searched as well as the parsed value, so the token cannot slip through in
    // some other field. The log file gets the same check.
    EXPECT_EQ(received[0].body.find("tok123"), std::string::npos);
    EXPECT_EQ(test::readFile(logFile()).find("tok123"), std::string::npos);
}

TEST_F(ReportingTest, RefusalsCorruptStoreAndLocalOnlyRecordsAreNotSent)
{
    test::WithoutTestEnvironment live;
    platform::DebugCapture capture;
    // Four errors are held back, by three rules: "errno = 5" reads as an access refusal in both
    // the recorded and the direct report, a format error from the preferences source is a corrupt
    // store, and the fourth is marked local only. The fifth is ordinary and acts as the marker
    // that sending works.
    runReporting(fake.dsn(), [] {
        CrashLogger::recordError("LoginPage", errorWith("read failed, errno = 5"));
        CrashLogger::recordError(app::kCrashSourcePreferences,
                                 std::make_exception_ptr(platform::PreferencesError(
                                     platform::PreferencesErrorKind::format, "FormatException: bad (offset 3)")));
        app::reportErrorToSentry(errorWith("errno=5"), {}, "LoginPage");
        CrashLogger::recordError("qt", errorWith("local only"), {}, {.fatal = true, .remote = false});
        CrashLogger::recordError("LoginPage", errorWith("this one is sent"));
    });
    ASSERT_TRUE(fake.waitFor(1));
    // The wait above is over at the first event. Flushing for up to two seconds gives a wrongly
    // sent one time to arrive before the count is taken.
    platform::sentry::Client::instance().flush(2s);
    const auto received = fake.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].event["exception"]["values"][0]["value"], "this one is sent");
    EXPECT_TRUE(capture.contains("[Sentry] skip access-denied (LoginPage): "));
    EXPECT_TRUE(capture.contains("[Sentry] skip corrupt preferences store: "));
}

TEST_F(ReportingTest, NoDsnOrTestEnvironmentSendsNothingButRunsTheRunner)
{
    {
        test::WithoutTestEnvironment live;
        EXPECT_EQ(runReporting("", [] { app::reportErrorToSentry(errorWith("x"), {}, "LoginPage"); }), 7);
    }
    // The guard in the block above has ended, so the test environment applies again. Even a
    // working DSN then leaves the client disabled, though the runner still runs.
    bool ran = false;
    EXPECT_EQ(runReporting(fake.dsn(),
                           [&] {
                               ran = true;
                               app::reportErrorToSentry(errorWith("y"), {}, "LoginPage");
                           }),
              7);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(platform::sentry::Client::instance().isEnabled());
    // Absence can only be shown by waiting, so a passing run spends these 100 ms.
    EXPECT_FALSE(fake.waitFor(1, 100ms));
}

TEST_F(ReportingTest, UncaughtErrorsReachBothTheLogAndTheReport)
{
    test::WithoutTestEnvironment live;
    runReporting(fake.dsn(), [] {
        // Init installs the hook that carries the detached error to the logger, and the logger
        // passes it on to the report. The source "async" therefore appears in both places.
        CrashLogger::init();
        platform::reportDetachedError(errorWith("escaped task"));
    });
    ASSERT_TRUE(fake.waitFor(1));
    // Fatal in the log maps to the level "fatal" in the event, where an ordinary record arrives as
    // "error".
    const auto event = fake.received().at(0).event;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["tags"]["source"], "async");
    EXPECT_NE(test::readFile(logFile()).find("[ui/async/fatal] escaped task"), std::string::npos);
}
