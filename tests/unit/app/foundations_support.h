// Shared fixture of the app foundation tests: a temporary HOME and simulated
// root, fresh process-wide state, and a runner for checks that must see file
// modes (root ignores them).
#pragma once

#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "platform/async/task.h"
#include "platform/uncaught_errors.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace vorn::test {

inline std::string readFileText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFileText(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs check in a child process as user nobody when running as root; answers
// its exit code.
inline int runUnprivileged(const std::function<int()> &check)
{
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(90);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class FoundationsTest : public ::testing::Test {
protected:
    TempDir home{"vorn home"};
    TempDir simRoot{"vorn root"};
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv simEnv{"VORN_SIM_ROOT", simRoot.path().string()};

    FoundationsTest() { resetAll(); }
    ~FoundationsTest() override { resetAll(); }

    static void resetAll()
    {
        app::resetSharedPreferencesForTesting();
        app::DesktopPrefs::resetForTesting();
        app::CrashLogger::resetForTesting();
        platform::setFrameworkErrorHandler(nullptr);
        platform::setErrorHook(nullptr);
    }

    std::filesystem::path appSupport() const { return home / "Library/Application Support/vornapp"; }
    std::filesystem::path prefsFile() const { return appSupport() / "preferences.json"; }
    std::filesystem::path logFile() const { return appSupport() / "logs/vornapp.log"; }
    std::filesystem::path shared() const { return simRoot / "Library/Application Support/vornapp"; }
};

// Crash log and reports are silent under VORN_TEST; these tests switch it off.
struct WithoutTestEnvironment {
    ScopedEnv off{"VORN_TEST", ""};
};

} // namespace vorn::test
