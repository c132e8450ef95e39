#include "app/app_entry.h"

#include "app/main.h"
#include "app/shell_seams.h"
#include "platform/async/task.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

namespace vorn::app {

int appMain(int, char **)
{
    // Every way out goes through the orderly exit, never through a closed window.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    return shellSeams().runWithErrorReporting([] {
        // The runner starts inside the event loop, so that its exit requests end it.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { platform::detach(runApplication()); });
        return QCoreApplication::exec();
    });
}

} // namespace vorn::app
