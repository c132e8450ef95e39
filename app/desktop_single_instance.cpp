/*
 * Decides at launch whether this process goes on or hands over to an instance already running. The
 * check waits for the window, clears leftover registration files, then registers a guard whose
 * callback brings this process's window forward when a later launch asks. A launch that is not
 * first sends that request itself and ends only if it succeeds. The guard lives in one static
 * slot, which the accessor and the test reset share.
 */
#include "app/desktop_single_instance.h"

#include "app/app_timings.h"
#include "app/desktop_tray.h"
#include "app/main.h"
#include "platform/command_runner.h"
#include "platform/debug_log.h"
#include "platform/single_instance.h"
#include "platform/window_control.h"

#include <QString>
#include <QStringList>

#include <unistd.h>

namespace vorn::app {

namespace {

platform::SingleInstanceGuard *&guardSlot()
{
    static platform::SingleInstanceGuard *guard = nullptr;
    return guard;
}

// Whether pgrep lists a process of this name other than this one.
bool otherInstanceRuns()
{
    // This process may be listed too, so its own pid is skipped below. Lines that are not numbers
    // are ignored, and empty output means no other instance.
    const auto result = platform::commandRunner().run("pgrep", {"-x", kSingleInstanceName});
    const QStringList lines = QString::fromStdString(result.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const auto &line : lines) {
        bool isNumber = false;
        const qint64 pid = line.trimmed().toLongLong(&isNumber);
        if (isNumber && pid != static_cast<qint64>(::getpid()))
            return true;
    }
    return false;
}

// The files go only when no other process has the name, since a live instance still depends on
// them. A failure is logged and the launch goes on.
void clearStaleRegistration()
{
    try {
        if (otherInstanceRuns())
            return;
        const auto folder = platform::SingleInstanceGuard::temporaryDirectory();
        const std::string name(kSingleInstanceName);
        platform::removeOwnFile(folder / (name + ".pid"));
        platform::removeOwnFile(folder / (name + ".pid.lock"));
    } catch (const std::exception &error) {
        platform::debugLog(std::string("[DesktopSingleInstance] clear registration failed: ") + error.what());
    }
}

void takeFocus()
{
    // Once initialized, the tray controller must do the showing, so that its visibility state and
    // the Dock icon follow the window.
    auto &tray = DesktopTrayController::instance();
    if (tray.initialized()) {
        tray.showMainWindow();
        return;
    }
    auto &window = platform::windowControl();
    window.show();
    window.focus();
}

} // namespace

QCoro::Task<bool> DesktopSingleInstance::ensureFirstInstanceOrExit()
{
    co_await platform::windowControl().waitUntilReady();
    clearStaleRegistration();

    // The old guard is released before the new one registers under the same name; deleting a null
    // slot does nothing.
    delete guardSlot();
    guardSlot() = new platform::SingleInstanceGuard(platform::SingleInstanceGuard::temporaryDirectory(),
                                                    kSingleInstanceName, takeFocus);
    if (guardSlot()->isFirstInstance())
        co_return true;
    // An instance that does not answer within the limit must not block the user, so this process
    // then carries on although it is not first.
    try {
        co_await guardSlot()->requestFocus(appTimings().singleInstanceFocusLimit);
    } catch (const std::exception &error) {
        platform::debugLog(std::string("[DesktopSingleInstance] focus failed (") + error.what() +
                           "), starting new instance");
        co_return true;
    }
    requestApplicationExit(0);
    co_return false;
}

platform::SingleInstanceGuard *DesktopSingleInstance::guard()
{
    return guardSlot();
}

void DesktopSingleInstance::resetForTesting()
{
    delete guardSlot();
    guardSlot() = nullptr;
}

} // namespace vorn::app
