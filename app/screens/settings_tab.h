// The settings tab of the main screen: a scrolling page under a pinned title
// (its backdrop fades in over 250 ms while the list is scrolled past 10), a card
// of eleven rows that open pages, sheets and links or start actions, and the red
// sign-out button. The tab keeps only its scroll position, the application's
// version and the update-check flag; everything else comes from the main
// screen's connection controller through SettingsTabValues.
#pragma once

#include "app/app_data.h"
#include "app/kit/animation.h"
#include "app/kit/controls.h"
#include "app/routing_rules.h"
#include "app/screens/advanced_settings_page.h"

#include <QAbstractButton>
#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace vorn::app {

namespace kit {
class Label;
class ScrollView;
} // namespace kit

struct SettingsTabValues {
    MyService service;
    QString proxyMode = QStringLiteral("rule");
    std::function<QCoro::Task<>(QString)> onProxyModeChanged;
    int proxyPort = 7897;
    std::function<QCoro::Task<>(int)> onProxyPortChanged;
    bool wintunEnabled = false;
    std::function<QCoro::Task<>(bool)> onWintunEnabledChanged;
    bool systemProxyAutoEnabled = true;
    std::function<QCoro::Task<>(bool)> onSystemProxyAutoEnabledChanged;
    bool allowLanEnabled = false;
    std::function<QCoro::Task<>(bool)> onAllowLanEnabledChanged;
    bool autoConnectOnLaunch = false;
    std::function<QCoro::Task<>(bool)> onAutoConnectOnLaunchChanged;
    bool trayIconVisible = true;
    std::function<QCoro::Task<>(bool)> onTrayIconVisibleChanged;
    RoutingRules routingRules;
    bool isConnected = false;
    std::function<QCoro::Task<>(RoutingRules)> onRoutingRulesChanged;
    bool isSettingsScrolled = false;
    std::function<void(bool)> onSettingsScrollChanged;
    std::function<QCoro::Task<bool>()> onPrepareForPlanSwitch;
};

// Whether a list offset counts as scrolled (the title's backdrop shows).
bool isSettingsOffsetScrolled(double offset);

// One row of the card: icon, title, trailing text, chevron when tappable, and
// a divider under the title unless it is the last row. A tappable row takes
// the keyboard like every kit control; one that is not is passed over.
class SettingsTile : public kit::Button {
    Q_OBJECT
public:
    SettingsTile(std::string icon, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setTrailingText(const QString &text);
    void setTappable(bool tappable);
    void setLast(bool last);
    QString title() const { return text(); }
    const QString &trailingText() const { return _trailing; }
    bool isTappable() const { return _tappable; }
    QSize sizeHint() const override { return QSize(320, 52); }

    std::vector<kit::DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::string _icon;
    QString _trailing;
    bool _tappable = true;
    bool _last = false;
};

class SettingsTab : public QWidget {
    Q_OBJECT
public:
    enum Row {
        accountInfo,
        subscription,
        switchService,
        currentMode,
        advanced,
        customRules,
        appearance,
        language,
        contactSupport,
        checkUpdates,
        currentVersion,
        rowCount
    };

    explicit SettingsTab(QWidget *parent = nullptr);
    ~SettingsTab() override;
    void setValues(SettingsTabValues values);
    const SettingsTabValues &values() const { return _values; }

    SettingsTile *tile(Row row) const { return _tiles[static_cast<size_t>(row)]; }
    QWidget *signOutButton() const { return _signOut; }
    kit::ScrollView *scrollView() const { return _scroll; }
    // The title backdrop's opacity now (0..1).
    double backdropOpacity() const { return _backdrop.value(); }
    const QString &appVersion() const { return _appVersion; }
    bool isCheckingForUpdates() const { return _isCheckingForUpdates; }

    void _showSettingsMessage(const QString &message);
    QCoro::Task<> _checkForUpdates();
    QCoro::Task<> _openWhmcsPortal(QString destination, int64_t serviceId = 0);
    QCoro::Task<> _switchService();
    QCoro::Task<> _openCustomRules();
    void _loadAppVersion();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void onTileTapped(Row row);
    AdvancedSettingsPage::Fields advancedFields() const;
    void onScrolled(double offset);
    void layoutTitle();

    SettingsTabValues _values;
    QString _appVersion;
    bool _isCheckingForUpdates = false;
    kit::ScrollView *_scroll;
    QWidget *_titleBar;
    kit::Label *_title;
    QWidget *_signOut;
    std::vector<SettingsTile *> _tiles;
    kit::AnimatedValue<double> _backdrop;
};

} // namespace vorn::app
