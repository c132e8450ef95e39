// Shared fixture of the app foundation tests: a temporary HOME and simulated
// root, and fresh process-wide state.
#pragma once

#include "app/crash_logger.h"
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "platform/async/task.h"
#include "platform/uncaught_errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorn::test {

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
