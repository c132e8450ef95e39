// The page a signed-in user works in: the home tab and the settings tab in a
// stack that keeps both alive (the node sheet's position and the settings
// scroll survive tab changes), over the bottom navigation (50 + the bottom
// inset). The connection controller (MainScreenState) is the logic half; this
// widget builds both tabs from its fields at every change and forwards the
// gestures to its handlers. The controller starts when the screen is built and
// is disposed when the screen leaves the navigator.
#pragma once

#include "app/app_data.h"

#include <QWidget>

#include <memory>

class QStackedLayout;

namespace vorn::app {

class MainScreenState;
class SettingsTab;
class VpnHomeTab;

namespace kit {
class Label;
}

// The two items of the bottom navigation.
class DesktopBottomNav : public QWidget {
    Q_OBJECT
public:
    explicit DesktopBottomNav(QWidget *parent = nullptr);
    void setCurrentIndex(int index);
    int currentIndex() const { return _currentIndex; }
    QWidget *item(int index) const;

signals:
    void tabSelected(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    int _currentIndex = 0;
    std::vector<QWidget *> _items;
};

class MainScreen : public QWidget {
    Q_OBJECT
public:
    MainScreen(AppData appData, MyService service, QWidget *parent = nullptr);
    ~MainScreen() override;

    MainScreenState &state() const { return *_state; }
    std::shared_ptr<MainScreenState> sharedState() const { return _state; }
    int currentTabIndex() const { return _currentTabIndex; }
    bool isSettingsScrolled() const { return _isSettingsScrolled; }
    VpnHomeTab *homeTab() const { return _home; }
    SettingsTab *settingsTab() const { return _settings; }
    DesktopBottomNav *bottomNav() const { return _nav; }

    void _onTabTapped(int index);
    void _onSettingsScrollChanged(bool scrolled);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void disposeState();

    std::shared_ptr<MainScreenState> _state;
    int _currentTabIndex = 0;
    bool _isSettingsScrolled = false;
    QStackedLayout *_tabs;
    VpnHomeTab *_home;
    SettingsTab *_settings;
    DesktopBottomNav *_nav;
};

} // namespace vorn::app
