// The menu-bar tray icon with its context menu: picture, tooltip, menu, popping
// the menu up, removing the icon, and the icon's and the menu's events. The Qt
// implementation is a QSystemTrayIcon with a QMenu; where the desktop has no
// tray the calls still succeed and one debug line says the icon cannot show.
// Pictures are resource paths of the UI code ("assets/..."), found under ":/".
#pragma once

#include "platform/async/completer.h"

#include <QCoroTask>
#include <QString>

#include <memory>
#include <vector>

namespace vorn::platform {

struct TrayMenuItem {
    QString key; // empty for a separator
    QString label;
    bool isSeparator() const { return key.isEmpty(); }
    friend bool operator==(const TrayMenuItem &, const TrayMenuItem &) = default;
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconMouseUp() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayIconRightMouseUp() {}
    virtual void onTrayMenuItemClick(const QString &key) { (void)key; }
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Shows the icon with the picture (creating it when needed).
    virtual void setIcon(const QString &resourcePath) = 0;
    virtual void setToolTip(const QString &toolTip) = 0;
    virtual void setContextMenu(const std::vector<TrayMenuItem> &items) = 0;
    virtual void popUpContextMenu() = 0;
    // Removes the icon.
    virtual QCoro::Task<> destroy() = 0;
    // Whether the desktop has a tray that can show the icon now.
    virtual bool canShow() const = 0;

    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);
    bool hasListener(TrayListener *listener) const;

protected:
    template <typename Event> void notify(Event event)
    {
        const auto listeners = _listeners; // a listener may unregister itself
        for (auto *listener : listeners)
            event(*listener);
    }

private:
    std::vector<TrayListener *> _listeners;
};

class QtTrayIcon final : public TrayIcon {
public:
    QtTrayIcon();
    ~QtTrayIcon() override;

    void setIcon(const QString &resourcePath) override;
    void setToolTip(const QString &toolTip) override;
    void setContextMenu(const std::vector<TrayMenuItem> &items) override;
    void popUpContextMenu() override;
    QCoro::Task<> destroy() override;
    bool canShow() const override;

private:
    struct Parts;
    void ensureIcon();
    std::unique_ptr<Parts> _parts;
};

// A tray icon for tests: keeps what was set, fires events on request, and can be
// told to never finish removing the icon.
class FakeTrayIcon final : public TrayIcon {
public:
    void setIcon(const QString &resourcePath) override;
    void setToolTip(const QString &toolTip) override { this->toolTip = toolTip; }
    void setContextMenu(const std::vector<TrayMenuItem> &items) override { menu = items; }
    void popUpContextMenu() override { ++popUpCount; }
    QCoro::Task<> destroy() override;
    bool canShow() const override { return trayAvailable; }

    void setDestroyHangs(bool hangs) { _destroyHangs = hangs; }
    void simulateMouseDown();
    void simulateRightMouseDown();
    void simulateMenuClick(const QString &key);

    bool shown = false;
    QString icon;
    std::vector<QString> iconHistory;
    QString toolTip;
    std::vector<TrayMenuItem> menu;
    int popUpCount = 0;
    int destroyCount = 0;
    bool trayAvailable = true; // false: a desktop without a tray

private:
    bool _destroyHangs = false;
};

// The process-wide tray icon (the Qt one unless replaced).
TrayIcon &trayIcon();
// Replaces it; nullptr restores the Qt one. For tests.
void setTrayIcon(std::shared_ptr<TrayIcon> replacement);

} // namespace vorn::platform
