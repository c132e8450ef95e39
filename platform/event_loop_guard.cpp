/*
 * Wraps Qt's event delivery in a catch-all, so a throwing handler ends as a report and the event
 * counts as not handled.
 */
#include "platform/event_loop_guard.h"

#include "platform/uncaught_errors.h"

namespace vorn::platform {

GuardedApplication::GuardedApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportFrameworkError(std::current_exception());
        return false;
    }
}

} // namespace vorn::platform
