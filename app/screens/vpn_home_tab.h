// The home tab of the main screen: over its background (the top glow, the
// connection switch, the announcement banner and the account card) lies the
// draggable node sheet with the connection section and the node list
// (ConnectionNodeSheetHost, which keeps the strip under the collapsed sheet
// free of the background). The tab
// keeps nothing of its own: the main screen hands it every value at each change
// (setValues) and it recomputes what it shows from them.
//
// The background is one widget of its own with the switch, the banner and the
// card as separate children, so that the sheet moving over it and the switch's
// continuous animations repaint only their own areas, never the card.
//
// The pure rules of the tab (traffic text, validity text, dates, the reset chip,
// the compact layout) are free functions, so that tests need no widgets.
#pragma once

#include "app/app_data.h"
#include "app/l10n/app_localizations.h"

#include <QCoroTask>
#include <QDateTime>
#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace vorn::app {

class ConnectionHeroSwitch;
class ConnectionNodeSheetHost;
class ConnectionTopGlow;

namespace kit {
class Card;
class Chip;
class IconView;
class Label;
class OutlinedButton;
class ProgressBar;
class Spinner;
} // namespace kit

// ---- Pure rules

// "0 B" below 1; else divided by 1024 (at most five times) through B, KB, MB,
// GB, TB, PB; one decimal below 10 when not bytes and not whole.
QString formatTrafficBytes(double bytes);
// Without leading zeros: "2025年3月9日" / "3/9/2025".
QString formatDateTime(const QDateTime &date, const AppLocalizations &l10n);
// The validity line of the account card.
QString serviceDueText(const AppData &data, const MyService &service, const AppLocalizations &l10n);
// The reset chip: none without a reset day.
std::optional<QString> resetChipText(std::optional<int64_t> daysUntilReset, const AppLocalizations &l10n);
// Height of the bottom navigation: 50 plus the bottom inset.
int bottomNavTotalHeight(const QMargins &insets);
// Below 680 high, or below 540 once the top inset and the navigation are taken.
bool isCompactViewport(const QSize &window, const QMargins &insets);

// ---- The tab

struct VpnHomeTabValues {
    AppData appData;
    MyService service;
    bool isConnected = false;
    bool isConnecting = false;
    bool isSwitchingNode = false;
    int selectedServerIndex = 0;
    QString proxyMode = QStringLiteral("rule");
    bool showTunModeTag = false;
    bool showSystemProxyTag = false;
    bool isRefreshingAppData = false;
    // Answers whether the data was replaced.
    std::function<QCoro::Task<bool>()> onRefreshAppData;
    std::function<void(int)> onSelectedServerIndexChanged;
    std::function<void(QString)> onToggleConnection;
};

// The announcement: a speaker, the text and, when it has a link, a chevron; a
// tap opens the link.
class AnnouncementBanner : public QWidget {
    Q_OBJECT
public:
    explicit AnnouncementBanner(QWidget *parent = nullptr);
    void setAnnouncement(const AppAnnouncement &announcement);
    bool isTappable() const { return !_link.trimmed().isEmpty(); }
    kit::Label *textLabel() const { return _text; }
    kit::IconView *chevron() const { return _chevron; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString _link;
    kit::Label *_text;
    kit::IconView *_chevron;
};

// The account card: remaining and monthly traffic, the reset chip, the bar, the
// service's title with its validity, the refresh button and the two links.
class AccountCard : public QWidget {
    Q_OBJECT
public:
    explicit AccountCard(QWidget *parent = nullptr);
    void setValues(const VpnHomeTabValues &values, bool compact);

    kit::Label *remainingLabel() const { return _remaining; }
    kit::Label *validityLabel() const { return _validity; }
    kit::Label *monthlyLabel() const { return _monthly; }
    kit::Label *serviceTitleLabel() const { return _serviceTitle; }
    kit::Chip *resetChip() const { return _chip; }
    kit::ProgressBar *progressBar() const { return _progress; }
    kit::OutlinedButton *resetButton() const { return _resetButton; }
    kit::OutlinedButton *renewButton() const { return _renewButton; }
    QWidget *refreshButton() const { return _refreshButton; }
    kit::Spinner *refreshSpinner() const { return _refreshSpinner; }
    int paintCount() const { return _paints; }

signals:
    void renewTapped();
    void resetTrafficTapped();
    void refreshTapped();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void retranslate();

    std::optional<VpnHomeTabValues> _values;
    bool _compact = false;
    int _paints = 0;
    kit::Card *_card;
    kit::Label *_remainingCaption;
    kit::Label *_remaining;
    kit::Label *_monthly;
    kit::Chip *_chip;
    kit::ProgressBar *_progress;
    kit::Label *_serviceTitle;
    kit::Label *_validity;
    QWidget *_refreshButton;
    kit::Spinner *_refreshSpinner;
    kit::OutlinedButton *_resetButton;
    kit::OutlinedButton *_renewButton;
};

// What the home tab draws behind the node sheet.
class HomeBackground : public QWidget {
    Q_OBJECT
public:
    explicit HomeBackground(QWidget *parent = nullptr);
    ConnectionTopGlow *glow() const { return _glow; }
    ConnectionHeroSwitch *heroSwitch() const { return _switch; }
    AnnouncementBanner *banner() const { return _banner; }
    AccountCard *card() const { return _card; }
    void setTopInset(int inset);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();

    int _topInset = 0;
    ConnectionTopGlow *_glow;
    ConnectionHeroSwitch *_switch;
    // The banner and the card, one under the other.
    QWidget *_lower;
    AnnouncementBanner *_banner;
    AccountCard *_card;
};

class VpnHomeTab : public QWidget {
    Q_OBJECT
public:
    explicit VpnHomeTab(QWidget *parent = nullptr);
    void setValues(VpnHomeTabValues values);
    const VpnHomeTabValues &values() const { return _values; }

    HomeBackground *background() const { return _background; }
    // The node sheet over the background.
    ConnectionNodeSheetHost *sheetHost() const { return _sheetHost; }
    // Whether the switch may toggle now.
    bool canToggleConnection() const;
    bool isCompact() const;

    // The card's actions (also reachable by tapping its buttons).
    enum class SsoLink { renewal, resetTraffic };
    QCoro::Task<> _openWhmcsSsoByPath(SsoLink link);
    QCoro::Task<> refreshTapped();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void apply();
    std::optional<AppServer> selectedServer(int *index) const;

    VpnHomeTabValues _values;
    HomeBackground *_background;
    ConnectionNodeSheetHost *_sheetHost;
};

} // namespace vorn::app
