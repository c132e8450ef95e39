// vornapp as a program, with the stand-in core in its bundle: it starts
// offscreen and on a virtual X display, shows its fixed-size window with the
// versioned title, hands a termination request to the UI code and ends with
// code 0 through the UI code's exit.
#include "macos/Runner/window_geometry.h"
#include "platform/bundle.h"
#include "platform/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_window.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::test::readFile;

namespace {

// A child process with its standard error in a file, ended by the test by its id.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &environment, fs::path errFile)
        : _errFile(std::move(errFile))
    {
        _pid = ::fork();
        if (_pid == 0) {
            for (const auto &[name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            const int err = ::open(_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            std::vector<char *> args;
            for (const auto &arg : argv)
                args.push_back(const_cast<char *>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child()
    {
        if (_pid > 0 && !_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
    }

    pid_t pid() const { return _pid; }
    std::string err() const { return readFile(_errFile); }

    bool waitForOutput(const std::string &fragment, std::chrono::milliseconds limit = vorn::test::kStateDeadline) const
    {
        return vorn::test::waitUntil([&] { return err().find(fragment) != std::string::npos; }, limit, 20ms);
    }

    // The exit status, or none when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit = vorn::test::kStateDeadline)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t _pid = -1;
    bool _reaped = false;
    fs::path _errFile;
};

class VornappProgram : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment(const std::string &platform) const
    {
        return {{"QT_QPA_PLATFORM", platform},
                {"HOME", (dir / "home").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_RUNTIME_DIR", dir.path().string()},
                {"TMPDIR", dir.path().string()},
                {"VORN_TEST", "1"},
                {"VORN_SIM_ROOT", (dir / "root").string()}};
    }

    std::string program() const { return (vorn::test::bundleDir() / "Contents/MacOS/vornapp").string(); }

    std::string expectedTitle() const
    {
        return vorn::host::versionedTitle(nullptr, vorn::platform::Bundle(vorn::test::bundleDir()).infoDictionary());
    }

    // Termination requests reach the UI code as "requestQuit"; its exit ends the process with 0.
    void expectOrderlyQuit(Child &app, int signal)
    {
        ::kill(app.pid(), signal);
        const auto status = app.wait();
        ASSERT_TRUE(status.has_value()) << "vornapp did not end:\n" << app.err();
        EXPECT_EQ(*status, 0) << app.err();
        EXPECT_NE(app.err().find("[vornapp] termination signal " + std::to_string(signal) + " handed to the UI code"),
                  std::string::npos)
            << app.err();
    }

    vorn::test::TempDir dir{"vorn app e2e"};
};

// The start-up line names the window by the title it shows: the UI code's, in
// the UI's language, which replaces the host's versioned title.
TEST_F(VornappProgram, StartsOffscreenWithTheFixedWindowAndQuitsWithZeroOnSigterm)
{
    const std::string version = vorn::platform::Bundle(vorn::test::bundleDir())
                                    .objectForInfoDictionaryKey(vorn::platform::Bundle::kShortVersion);
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(expectedTitle(), "沃恩加速器 v" + version);
    for (const auto &[language, title] : std::vector<std::pair<std::string, std::string>>{
             {"zh_CN", "沃恩加速器 v" + version}, {"en", "Vorn VPN v" + version}}) {
        SCOPED_TRACE(language);
        auto env = environment("offscreen");
        env["LANGUAGE"] = language;
        Child app({program()}, env, dir / ("vornapp-" + language + ".err"));
        ASSERT_TRUE(app.waitForOutput("[App] start-up finished")) << app.err();
        // The offscreen screen is 800 x 800: 800 - 16 = 784 points high.
        EXPECT_TRUE(app.waitForOutput("[vornapp] main window \"" + title + "\" 550x784")) << app.err();
        expectOrderlyQuit(app, SIGTERM);
    }
}

TEST_F(VornappProgram, StartsOnAVirtualDisplayAndQuitsWithZeroOnSigint)
{
    const auto xvfb = vorn::platform::findProgram("Xvfb", "/usr/bin:/bin");
    const auto xwininfo = vorn::platform::findProgram("xwininfo", "/usr/bin:/bin");
    if (!xvfb || !xwininfo)
        GTEST_SKIP() << "Xvfb or xwininfo is not installed";
    const vorn::test::VirtualDisplay display;
    auto env = environment("xcb");
    env["DISPLAY"] = display.name();
    Child app({program()}, env, dir / "vornapp.err");
    ASSERT_TRUE(app.waitForOutput("[App] start-up finished")) << app.err();
    EXPECT_TRUE(app.waitForOutput("[vornapp] main window \"" + expectedTitle() + "\" 550x800")) << app.err();

    // The X server's view of the window: its title and its size.
    vorn::platform::ProcessOptions options;
    options.environment["DISPLAY"] = env["DISPLAY"];
    std::string info;
    for (int turn = 0; turn < 100; ++turn) {
        info = vorn::platform::runProcess(xwininfo->string(), {"-name", expectedTitle()}, options).output;
        if (info.find("Width: 550") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(info.find("Width: 550"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;

    expectOrderlyQuit(app, SIGINT);
}

} // namespace
