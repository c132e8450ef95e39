/*
 * Turns the login manager's sleep signal into a wake callback. The constructor moves the object to
 * the application's thread, start() keeps the callback and subscribes over D-Bus, and the slot
 * runs the callback when a sleep has ended.
 */
#include "macos/Runner/wake_observer_logind.h"

#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QThread>

namespace vorn::host {

LogindWakeObserver::LogindWakeObserver()
{
    // Registered from the request queue; the signal is delivered on the main thread.
    if (auto *application = QCoreApplication::instance())
        moveToThread(application->thread());
}

void LogindWakeObserver::start(std::function<void()> didWake)
{
    // Stored before the connection is made, so that a signal cannot arrive to an empty callback.
    _didWake = std::move(didWake);
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected() ||
        !bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", this, SLOT(prepareForSleep(bool))))
        platform::debugLog("[CoreRequest] wake observer inactive: no login manager on the system bus");
}

void LogindWakeObserver::prepareForSleep(bool sleeping)
{
    // The signal comes with true before a sleep and with false after it.
    if (!sleeping && _didWake)
        _didWake();
}

std::unique_ptr<WakeObserver> makeSystemWakeObserver()
{
    return std::make_unique<LogindWakeObserver>();
}

} // namespace vorn::host
