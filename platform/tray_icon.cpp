/*
 * Shows a tray icon with a menu and passes clicks to registered listeners, through Qt or through a
 * fake that tests drive by hand. QtTrayIcon creates its icon on first use and turns Qt's
 * activation and menu signals into listener calls via notify; the fake's simulate methods send the
 * same calls. trayIcon() gives the current implementation, which setTrayIcon replaces.
 */
#include "platform/tray_icon.h"

#include "platform/debug_log.h"
#include "platform/replaceable.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include <algorithm>

namespace vorn::platform {

void TrayIcon::addListener(TrayListener *listener)
{
    // A listener added twice is kept once, so it gets each event once. The list holds plain
    // pointers: a listener must be removed before it is destroyed.
    if (!hasListener(listener))
        _listeners.push_back(listener);
}

void TrayIcon::removeListener(TrayListener *listener)
{
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), listener), _listeners.end());
}

bool TrayIcon::hasListener(TrayListener *listener) const
{
    return std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end();
}

struct QtTrayIcon::Parts {
    std::unique_ptr<QSystemTrayIcon> icon;
    // Not handed to the icon, so it opens only through popUpContextMenu.
    std::unique_ptr<QMenu> menu;
    // Survives destroy(), so the missing tray is logged once even if the icon is created again.
    bool unavailableReported = false;
};

QtTrayIcon::QtTrayIcon() : _parts(std::make_unique<Parts>()) {}

QtTrayIcon::~QtTrayIcon() = default;

void QtTrayIcon::ensureIcon()
{
    if (_parts->icon)
        return;
    // A missing tray is only reported; the icon object is still made, so the setters can rely on
    // it.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !_parts->unavailableReported) {
        _parts->unavailableReported = true;
        debugLog("[TrayIcon] this desktop has no system tray; the tray icon cannot show");
    }
    _parts->icon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(_parts->icon.get(), &QSystemTrayIcon::activated, _parts->icon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Qt reports a finished activation, not press and release, so both calls
                         // are sent in a row. A middle click matches neither branch and is
                         // ignored.
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                             notify([](TrayListener &l) { l.onTrayIconMouseDown(); });
                             notify([](TrayListener &l) { l.onTrayIconMouseUp(); });
                         } else if (reason == QSystemTrayIcon::Context) {
                             notify([](TrayListener &l) { l.onTrayIconRightMouseDown(); });
                             notify([](TrayListener &l) { l.onTrayIconRightMouseUp(); });
                         }
                     });
}

void QtTrayIcon::setIcon(const QString &resourcePath)
{
    ensureIcon();
    // The path is relative to the Qt resource root: "img/a.png" is loaded as ":/img/a.png".
    _parts->icon->setIcon(QIcon(QStringLiteral(":/") + resourcePath));
    _parts->icon->show();
}

void QtTrayIcon::setToolTip(const QString &toolTip)
{
    ensureIcon();
    _parts->icon->setToolTip(toolTip);
}

void QtTrayIcon::setContextMenu(const std::vector<TrayMenuItem> &items)
{
    // The new menu is built completely before it replaces the old one, whose actions and
    // connections go with it. An empty list gives an empty menu, not none.
    auto menu = std::make_unique<QMenu>();
    for (const auto &item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        // Copied, because the caller's items may be gone by the time the action is clicked.
        const QString key = item.key;
        QObject::connect(action, &QAction::triggered, menu.get(),
                         [this, key] { notify([&key](TrayListener &l) { l.onTrayMenuItemClick(key); }); });
    }
    _parts->menu = std::move(menu);
}

void QtTrayIcon::popUpContextMenu()
{
    // popup returns at once, and the choice arrives later through the triggered signal.
    if (_parts->menu)
        _parts->menu->popup(QCursor::pos());
}

// Finishes without suspending. A later setIcon or setToolTip creates a new icon, but the menu must
// be set again.
QCoro::Task<> QtTrayIcon::destroy()
{
    if (_parts->icon) {
        _parts->icon->hide();
        _parts->icon.reset();
    }
    _parts->menu.reset();
    co_return;
}

bool QtTrayIcon::canShow() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void FakeTrayIcon::setIcon(const QString &resourcePath)
{
    shown = true;
    icon = resourcePath;
    iconHistory.push_back(resourcePath);
}

QCoro::Task<> FakeTrayIcon::destroy()
{
    ++destroyCount;
    if (_destroyHangs) {
        // Nothing completes this one, so the task stays suspended and shown remains true, while
        // destroyCount has already gone up. Tests can use it to check how a caller copes with a
        // hanging removal.
        Completer<> never;
        co_await never.future();
    }
    shown = false;
}

void FakeTrayIcon::simulateMouseDown()
{
    // Sends down and up as a pair, in the order QtTrayIcon uses for a click.
    notify([](TrayListener &l) { l.onTrayIconMouseDown(); });
    notify([](TrayListener &l) { l.onTrayIconMouseUp(); });
}

void FakeTrayIcon::simulateRightMouseDown()
{
    notify([](TrayListener &l) { l.onTrayIconRightMouseDown(); });
    notify([](TrayListener &l) { l.onTrayIconRightMouseUp(); });
}

void FakeTrayIcon::simulateMenuClick(const QString &key)
{
    notify([&key](TrayListener &l) { l.onTrayMenuItemClick(key); });
}

using TrayIconSeam = Replaceable<TrayIcon, keptForProcess<TrayIcon, QtTrayIcon>>;

TrayIcon &trayIcon()
{
    return *TrayIconSeam::current();
}

void setTrayIcon(std::shared_ptr<TrayIcon> replacement)
{
    TrayIconSeam::set(std::move(replacement));
}

} // namespace vorn::platform
