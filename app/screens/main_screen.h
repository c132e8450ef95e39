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

namespace vorn::app {

class MainScreenState;
class SettingsTab;
class VpnHomeTab;

namespace kit {
class TabView;
}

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
    kit::TabView *tabs() const { return _tabs; }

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
    kit::TabView *_tabs;
    VpnHomeTab *_home;
    SettingsTab *_settings;
};

} // namespace vorn::app
