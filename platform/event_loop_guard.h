// The application object of the programs with a Qt event loop. Qt does not
// allow an exception to pass through its event loop; GuardedApplication catches
// every exception that escapes an event handler, a slot or a queued call at the
// loop and hands it to reportFrameworkError (platform/uncaught_errors.h), where
// the crash log and the error reporter record it. The loop then goes on.
#pragma once

#include <QApplication>

namespace vorn::platform {

class GuardedApplication : public QApplication {
public:
    GuardedApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace vorn::platform
