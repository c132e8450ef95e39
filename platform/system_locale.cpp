/*
 * Supplies the process-wide locale object and turns the application's locale-change events into
 * its callback. An event filter owned by QtSystemLocale does the forwarding.
 */
#include "platform/system_locale.h"

#include "platform/replaceable.h"

#include <QCoreApplication>
#include <QEvent>

namespace vorn::platform {

class QtSystemLocale::EventFilter final : public QObject {
public:
    explicit EventFilter(QtSystemLocale *owner) : _owner(owner) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange)
            _owner->notifyChanged();
        // False lets the event travel on to the application and other filters.
        return false;
    }

private:
    QtSystemLocale *_owner;
};

QtSystemLocale::QtSystemLocale() : _filter(std::make_unique<EventFilter>(this))
{
    // Without an application at this point no filter is installed, and later changes go unnoticed.
    if (auto *application = QCoreApplication::instance())
        application->installEventFilter(_filter.get());
}

QtSystemLocale::~QtSystemLocale()
{
    // The application may already be gone when this object dies.
    if (auto *application = QCoreApplication::instance())
        application->removeEventFilter(_filter.get());
}

using LocaleSeam = Replaceable<SystemLocale, keptForProcess<SystemLocale, QtSystemLocale>>;

SystemLocale &systemLocale()
{
    return *LocaleSeam::current();
}

void setSystemLocale(std::shared_ptr<SystemLocale> replacement)
{
    LocaleSeam::set(std::move(replacement));
}

} // namespace vorn::platform
