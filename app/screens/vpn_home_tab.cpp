/*
 * Draws the home page from one set of values and turns taps on it into actions. setValues stores
 * the values; apply derives the chosen server, the busy state and the permission to toggle from
 * them, then passes the results to the glow, the switch, the banner, the card and the node sheet.
 * HomeBackground places its children by hand in relayout, while the banner and the card use
 * ordinary Qt layouts. Taps on the card come back as signals that start coroutines in VpnHomeTab.
 * Those can outlast the tab, so they hold a guard and test it after a wait before they touch the
 * tab again.
 */
#include "app/screens/vpn_home_tab.h"

#include "app/auth_service.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/screens/connection_hero_switch.h"
#include "app/screens/connection_node_sheet.h"
#include "app/screens/screen_links.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <array>
#include <cmath>

namespace vorn::app {

using kit::insetsOf;
using kit::windowSizeOf;

// ---- Pure rules

QString formatTrafficBytes(double bytes)
{
    // The negated comparison also catches NaN, for which >= is false, along with zero, negative
    // amounts and fractions of a byte.
    if (!(bytes >= 1))
        return QStringLiteral("0 B");
    static const std::array<const char *, 6> units = {"B", "KB", "MB", "GB", "TB", "PB"};
    double value = bytes;
    size_t unit = 0;
    // The second condition stops at the last unit, so a huge amount stays in PB with a larger
    // number instead of indexing past the array. 1536 is divided once, to 1.5 with unit 1, and
    // becomes "1.5 KB".
    while (value >= 1024 && unit < units.size() - 1) {
        value /= 1024;
        ++unit;
    }
    // The decimal is kept for small amounts that are not whole: 1.5 keeps it, exactly 2 gives "2
    // KB", and 15.7 is rounded to "16 KB".
    const bool oneDecimal = unit > 0 && value < 10 && value != std::floor(value);
    return QString::number(value, 'f', oneDecimal ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// The day is taken in the user's time zone, so 20:00 UTC on 8 March is shown as 9 March in UTC+8.
// Chinese puts the year first, the other languages the month.
QString formatDateTime(const QDateTime &date, const AppLocalizations &l10n)
{
    const QDate day = date.toLocalTime().date();
    if (l10n.isChinese())
        return QStringLiteral("%1年%2月%3日").arg(day.year()).arg(day.month()).arg(day.day());
    return QStringLiteral("%1/%2/%3").arg(day.month()).arg(day.day()).arg(day.year());
}

// The first rule that matches wins, so the order matters: permanent validity, then expired, then
// the expiry from the app data, then the service's own due date, and last a hint to check the
// subscription.
QString serviceDueText(const AppData &data, const MyService &service, const AppLocalizations &l10n)
{
    if (data.isPermanentlyValid())
        return l10n.text(AppText::validityPermanent);
    if (data.isExpired(service))
        return l10n.text(AppText::validityExpired);
    const QString expires = l10n.text(AppText::validityExpiresOn);
    if (const auto expiry = data.expiredAt())
        return expires.arg(formatDateTime(*expiry, l10n));
    const QString due = service.nextDueDate.trimmed();
    // The due date is text, and the literal "<nil>" counts as no date just like an empty one;
    // without this test it would appear in the sentence on the card.
    if (!due.isEmpty() && due != QLatin1String("<nil>")) {
        if (const auto date = app_data_readers::parseDueDate(due))
            return expires.arg(formatDateTime(*date, l10n));
        // A date that cannot be parsed is still shown, in the form it arrived in.
        return expires.arg(due);
    }
    return l10n.text(AppText::validityCheckSubscription);
}

// No value means that no chip is shown, which differs from 0: that is a reset today and has its
// own text. A value of 3 is put into the text that counts days.
std::optional<QString> resetChipText(std::optional<int64_t> daysUntilReset, const AppLocalizations &l10n)
{
    if (!daysUntilReset)
        return std::nullopt;
    if (*daysUntilReset == 0)
        return l10n.text(AppText::trafficResetsToday);
    return l10n.text(AppText::daysUntilReset).arg(*daysUntilReset);
}

int bottomNavTotalHeight(const QMargins &insets)
{
    return 50 + insets.bottom();
}

// The bottom inset is counted once, inside the navigation's height. A window 700 high with insets
// of 60 above and 34 below leaves 700 - 60 - 84 = 556 and is not compact; with 80 above it leaves
// 536 and is.
bool isCompactViewport(const QSize &window, const QMargins &insets)
{
    return window.height() < 680 || window.height() - insets.top() - bottomNavTotalHeight(insets) < 540;
}

namespace {

// The round refresh control: circular arrows, or a spinner while refreshing.
class RefreshButton : public QAbstractButton {
public:
    explicit RefreshButton(QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(24, 24);
        // Neither a click nor the Tab key moves the keyboard focus to this button.
        setFocusPolicy(Qt::NoFocus);
    }
    QSize sizeHint() const override { return QSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        kit::paintIcon(painter, QRectF(rect()).adjusted(3, 3, -3, -3), "refresh",
                       kit::roleColor(kit::ColorRole::textSecondary));
    }
};

} // namespace

// ---- Announcement banner

AnnouncementBanner::AnnouncementBanner(QWidget *parent)
    : QWidget(parent), _text(new kit::Label({}, kit::ColorRole::textPrimary, 14)),
      _chevron(new kit::IconView("chevron_right", 18, kit::ColorRole::primary))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 10, 10);
    row->setSpacing(10);
    row->addWidget(new kit::IconView("campaign", 20, kit::ColorRole::primary), 0, Qt::AlignTop);
    _text->setWordWrap(true);
    // Any markup in an announcement appears as typed instead of being rendered as rich text.
    _text->setTextFormat(Qt::PlainText);
    row->addWidget(_text, 1);
    row->addWidget(_chevron, 0, Qt::AlignVCenter);
}

// Called again with each new set of values, so an unchanged text is not set a second time. The
// chevron and the cursor follow the link, which may come or go while the text stays the same.
void AnnouncementBanner::setAnnouncement(const AppAnnouncement &announcement)
{
    _link = announcement.url;
    if (_text->text() != announcement.text)
        _text->setText(announcement.text);
    _chevron->setVisible(isTappable());
    setCursor(isTappable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void AnnouncementBanner::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so
    // the position is checked: dragging off the banner before letting go cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isTappable())
        openExternalUrlFromContext(this, _link);
}

void AnnouncementBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kit::roleColor(kit::ColorRole::primary, 0.08));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- Account card

AccountCard::AccountCard(QWidget *parent)
    : QWidget(parent), _card(new kit::Card), _remainingCaption(new kit::Label({}, kit::ColorRole::textMuted, 13)),
      _remaining(new kit::Label({}, kit::ColorRole::textPrimary, 30, QFont::Bold)),
      _monthly(new kit::Label({}, kit::ColorRole::textMuted, 12)), _chip(new kit::Chip({})),
      _progress(new kit::ProgressBar),
      _serviceTitle(new kit::Label({}, kit::ColorRole::textPrimary, 15, QFont::DemiBold)),
      _validity(new kit::Label({}, kit::ColorRole::textPrimary, 13)), _refreshButton(new RefreshButton),
      _refreshSpinner(new kit::Spinner(14)), _resetButton(new kit::OutlinedButton({})),
      _renewButton(new kit::OutlinedButton({}))
{
    // The widgets above are created without a parent; adding them to the layouts gives them one,
    // and with it an owner that deletes them.
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_card);
    QVBoxLayout *body = _card->body();
    body->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->addWidget(_remainingCaption, 1);
    header->addWidget(_resetButton);
    body->addLayout(header);
    body->addWidget(_remaining);

    auto *monthlyRow = new QHBoxLayout;
    // At most two lines, cut with an ellipsis.
    _monthly->setMaxLines(2);
    _monthly->setCutAllowed(true);
    monthlyRow->addWidget(_monthly, 1);
    monthlyRow->addWidget(_chip, 0, Qt::AlignVCenter);
    body->addLayout(monthlyRow);
    body->addWidget(_progress);

    auto *divider = new QWidget;
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(false);
    // paintEvent looks the divider up by this name, so the two strings must stay the same.
    divider->setObjectName(QStringLiteral("accountCardDivider"));
    divider->setAttribute(Qt::WA_StyledBackground, false);
    body->addWidget(divider);

    auto *footer = new QHBoxLayout;
    auto *left = new QVBoxLayout;
    left->setSpacing(2);
    _serviceTitle->setElide(true);
    left->addWidget(_serviceTitle);
    auto *validityRow = new QHBoxLayout;
    validityRow->setSpacing(6);
    validityRow->addWidget(_validity);
    validityRow->addWidget(_refreshButton);
    validityRow->addWidget(_refreshSpinner);
    validityRow->addStretch(1);
    left->addLayout(validityRow);
    footer->addLayout(left, 1);
    footer->addWidget(_renewButton, 0, Qt::AlignVCenter);
    body->addLayout(footer);

    _refreshSpinner->hide();
    connect(_renewButton, &QAbstractButton::clicked, this, &AccountCard::renewTapped);
    connect(_resetButton, &QAbstractButton::clicked, this, &AccountCard::resetTrafficTapped);
    // The member is a plain QWidget in the header because RefreshButton is known only in this
    // source file. The cast holds because the constructor puts a RefreshButton there.
    connect(static_cast<QAbstractButton *>(_refreshButton), &QAbstractButton::clicked, this,
            &AccountCard::refreshTapped);
    // No values have arrived yet, so this sets just the caption and the button texts.
    retranslate();
}

// Keeps a copy of the values, so that a language change can build the texts again without new data
// from the main screen.
void AccountCard::setValues(const VpnHomeTabValues &values, bool compact)
{
    _values = values;
    _compact = compact;
    retranslate();
}

// Fills the whole card from the stored values in the current language. It runs from the
// constructor, after each setValues and on a language change, so it must give the same result when
// repeated and has to undo whatever an earlier run set.
void AccountCard::retranslate()
{
    const AppLocalizations &l10n = appL10n();
    _remainingCaption->setText(l10n.text(AppText::remainingTraffic));
    _resetButton->setText(l10n.text(AppText::resetTraffic));
    _renewButton->setText(l10n.text(AppText::renew));
    if (!_values)
        return;
    const AppData &data = _values->appData;
    const bool permanent = data.isPermanentlyValid();
    // A permanently valid account is offered neither a traffic reset nor a renewal.
    _resetButton->setVisible(!permanent);
    _renewButton->setVisible(!permanent);

    QFont big = _remaining->font();
    big.setPixelSize(_compact ? 24 : 30);
    _remaining->setFont(big);
    _remaining->setText(formatTrafficBytes(static_cast<double>(data.remainingTrafficBytes())));
    _monthly->setText(l10n.text(AppText::monthlyTotal) +
                      formatTrafficBytes(static_cast<double>(data.transferEnableBytes())));
    const auto chip = resetChipText(data.daysUntilNextReset(), l10n);
    _chip->setVisible(chip.has_value());
    if (chip)
        _chip->setText(*chip);
    _progress->setValue(data.remainingTrafficProgress());

    _serviceTitle->setText(_values->service.title());
    _validity->setText(serviceDueText(data, _values->service, l10n));
    // The card is reused for later values, so the error colour has to be taken off again once the
    // service is no longer expired; otherwise a renewed service would keep it.
    if (data.isExpired(_values->service))
        _validity->setColorOverride(kit::roleColor(kit::ColorRole::error));
    else
        _validity->setColorOverride(std::nullopt);
    // The button and the spinner take turns in the same row, so exactly one of them is meant to be
    // visible.
    _refreshButton->setVisible(!_values->isRefreshingAppData);
    _refreshSpinner->setVisible(_values->isRefreshingAppData);
}

void AccountCard::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The labels hold finished strings with numbers and dates in them, so they must be composed
    // again in the new language.
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void AccountCard::paintEvent(QPaintEvent *event)
{
    // Counts repaints for paintCount(), which makes it possible to check that the moving sheet and
    // the switch's animations leave the card alone.
    ++_paints;
    QWidget::paintEvent(event);
    // The divider between the bar and the service row.
    if (auto *divider = findChild<QWidget *>(QStringLiteral("accountCardDivider"))) {
        QPainter painter(this);
        const QRect r(divider->mapTo(this, QPoint(0, 0)), divider->size());
        painter.fillRect(r, kit::roleColor(kit::ColorRole::divider));
    }
}

// ---- Background

namespace {
// The column's sides, its gaps and its bottom margin; the free band over the
// switch, under the top inset.
constexpr int kColumnSide = 20;
constexpr int kColumnGap = 12;
constexpr int kColumnBottom = 12;
constexpr int kFreeBand = 40;
} // namespace

HomeBackground::HomeBackground(QWidget *parent)
    : QWidget(parent), _glow(new ConnectionTopGlow(this)), _switch(new ConnectionHeroSwitch(this)),
      _lower(new QWidget(this)), _banner(new AnnouncementBanner), _card(new AccountCard)
{
    // The switch's widget takes the free band and the gap under it too: its
    // blobs, and in a short window its dial, may reach into that empty band.
    _switch->setBandAbove(kFreeBand + kColumnGap);
    auto *lower = new QVBoxLayout(_lower);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->setSpacing(kColumnGap);
    lower->addWidget(_banner);
    lower->addWidget(_card);
    // Hidden until an announcement arrives; Qt's box layout skips a hidden widget together with
    // its gap, so the card then starts at the top of the lower block.
    _banner->hide();
    relayout();
}

void HomeBackground::setTopInset(int inset)
{
    // apply passes the inset with each set of values, so an unchanged one must not cause a new
    // layout pass.
    if (inset == _topInset)
        return;
    _topInset = inset;
    relayout();
}

// No Qt layout is installed on this widget, so nothing else would act when a child asks for a
// different size.
bool HomeBackground::event(QEvent *event)
{
    // The banner or the card changed what they need (a text, the banner shown).
    if (event->type() == QEvent::LayoutRequest)
        relayout();
    return QWidget::event(event);
}

void HomeBackground::resizeEvent(QResizeEvent *)
{
    relayout();
}

void HomeBackground::relayout()
{
    // The glow grows with the top inset but is at least 220 high: an inset of 0 gives 220, one of
    // 47 gives 247. It is then put under its siblings so that it covers neither the switch nor the
    // card.
    _glow->setGeometry(0, 0, width(), std::max(220, 200 + _topInset));
    _glow->lower();
    // The column: the band and the switch taking the free height, then the
    // banner and the card. The switch never gets less than its smallest dial
    // needs; in a window too low for all, the card goes on under the sheet.
    const int inner = std::max(0, width() - 2 * kColumnSide);
    // Wrapped text makes the height depend on the width, so the height for the real column width
    // is asked first. Qt answers -1 when height does not depend on width, and then the size hint
    // is used.
    const int lowerHeight =
        _lower->heightForWidth(inner) >= 0 ? _lower->heightForWidth(inner) : _lower->sizeHint().height();
    // With a height of 800, a top inset of 40 and a lower block of 300, the switch gets 800 - 40 -
    // 12 - 300 - 12 = 436. The lower block then starts at 40 + 436 + 12 = 488 and ends at 788, 12
    // above the bottom edge.
    const int switchHeight =
        std::max(_switch->minimumSizeHint().height(), height() - _topInset - kColumnGap - lowerHeight - kColumnBottom);
    _switch->setGeometry(kColumnSide, _topInset, inner, switchHeight);
    _lower->setGeometry(kColumnSide, _topInset + switchHeight + kColumnGap, inner, lowerHeight);
}

// ---- The tab

VpnHomeTab::VpnHomeTab(QWidget *parent)
    : QWidget(parent), _background(new HomeBackground), _sheetHost(new ConnectionNodeSheetHost(_background, {}, this))
{
    // The node sheet host carries the background and lays the sheet over it.
    connect(_background->card(), &AccountCard::renewTapped, this,
            [this] { platform::detach(_openWhmcsSsoByPath(SsoLink::renewal)); });
    // Nobody waits for a detached coroutine, so it has to deal with its own failures and with the
    // tab being gone.
    connect(_background->card(), &AccountCard::resetTrafficTapped, this,
            [this] { platform::detach(_openWhmcsSsoByPath(SsoLink::resetTraffic)); });
    connect(_background->card(), &AccountCard::refreshTapped, this, [this] { platform::detach(refreshTapped()); });
}

// Writes an index that fits the visible servers and returns a copy of that server. A stored index
// that no longer fits falls back to the first: with three servers, 5 becomes 0. Without servers
// the index is 0 as well, so callers must look at the returned optional and not at the index.
std::optional<AppServer> VpnHomeTab::selectedServer(int *index) const
{
    const std::vector<AppServer> servers = _values.appData.visibleServers();
    if (servers.empty()) {
        *index = 0;
        return std::nullopt;
    }
    *index = _values.selectedServerIndex >= 0 && _values.selectedServerIndex < static_cast<int>(servers.size())
                 ? _values.selectedServerIndex
                 : 0;
    return servers[static_cast<size_t>(*index)];
}

bool VpnHomeTab::canToggleConnection() const
{
    int index = 0;
    const bool busy = _values.isConnecting || _values.isSwitchingNode;
    // An expired service blocks connecting but not disconnecting, so a user whose service runs out
    // while connected can still switch off.
    return selectedServer(&index).has_value() && !busy &&
           (!_values.appData.isExpired(_values.service) || _values.isConnected);
}

bool VpnHomeTab::isCompact() const
{
    return isCompactViewport(windowSizeOf(this), insetsOf(this));
}

void VpnHomeTab::setValues(VpnHomeTabValues values)
{
    _values = std::move(values);
    apply();
}

// Pushes the stored values into the children. The server, the index and the two flags are worked
// out once here, so that the switch and the node sheet cannot disagree about them.
void VpnHomeTab::apply()
{
    int index = 0;
    const std::optional<AppServer> server = selectedServer(&index);
    const bool busy = _values.isConnecting || _values.isSwitchingNode;
    const bool canToggle = canToggleConnection();
    const bool compact = isCompact();

    const QMargins insets = insetsOf(this);
    _background->setTopInset(insets.top());
    _background->glow()->setState(_values.isConnected, busy);
    std::function<void()> onTap;
    if (server && _values.onToggleConnection) {
        // The callback and the name are captured by value, so the tap does not depend on _values,
        // which the next setValues replaces. Without a server or a callback the switch gets an
        // empty function.
        onTap = [toggle = _values.onToggleConnection, name = server->name] { toggle(name); };
    }
    _background->heroSwitch()->setState(_values.isConnected, busy, canToggle, std::move(onTap));
    const auto &announcement = _values.appData.announcement();
    _background->banner()->setVisible(announcement.has_value());
    if (announcement)
        _background->banner()->setAnnouncement(*announcement);
    _background->card()->setValues(_values, compact);

    ConnectionNodeSheetFields fields;
    fields.servers = _values.appData.visibleServers();
    fields.selectedServer = server;
    // This is the index corrected by selectedServer, not the raw one from the values, so it
    // matches the list of servers passed above.
    fields.selectedServerIndex = index;
    fields.isConnected = _values.isConnected;
    fields.isBusy = busy;
    fields.isSwitchingNode = _values.isSwitchingNode;
    fields.canToggleConnection = canToggle;
    fields.proxyMode = _values.proxyMode;
    fields.showTunModeTag = _values.showTunModeTag;
    fields.showSystemProxyTag = _values.showSystemProxyTag;
    fields.onSelectedServerIndexChanged = _values.onSelectedServerIndexChanged;
    fields.onToggleConnection = _values.onToggleConnection;
    fields.isCompact = compact;
    _sheetHost->setInsets(insets);
    _sheetHost->setFields(std::move(fields));
}

void VpnHomeTab::resizeEvent(QResizeEvent *)
{
    _sheetHost->setGeometry(rect());
}

QCoro::Task<> VpnHomeTab::refreshTapped()
{
    if (!_values.onRefreshAppData)
        co_return;
    // Every refresh the user asked for that did not bring new data says so,
    // also one refused because the periodic refresh runs.
    const kit::LifetimeGuard alive(this);
    const bool replaced = co_await _values.onRefreshAppData();
    if (!replaced && alive)
        showAppSnackBarMessage(this, appL10n().text(AppText::refreshFailed));
}

QCoro::Task<> VpnHomeTab::_openWhmcsSsoByPath(SsoLink link)
{
    const bool renewal = link == SsoLink::renewal;
    const char *name = renewal ? "service renewal" : "reset traffic";
    // Copied before the first wait, since setValues may put another service into _values
    // meanwhile; the path and the target then still belong to the service that was tapped.
    const int64_t serviceId = _values.service.id;
    const kit::LifetimeGuard alive(this);
    try {
        if (serviceId <= 0) {
            showAppSnackBarMessage(this, appL10n().text(AppText::serviceInfoInvalid));
            co_return;
        }
        const std::optional<QString> token = co_await loadAccountSessionToken();
        // Loading the token suspends the coroutine, so the tab must be checked before any message
        // is shown on it.
        if (!alive)
            co_return;
        if (!token || token->trimmed().isEmpty()) {
            showAppSnackBarMessage(this, appL10n().text(AppText::credentialsNoLongerValid));
            co_return;
        }
        // Read after the wait, so the messages are in the language in use at this point. They are
        // composed up front because the page opener reports its own failures with them.
        const AppLocalizations &l10n = appL10n();
        WhmcsSsoTarget target;
        target.path = renewal ? buildWhmcsServiceRenewalsPath(serviceId) : buildWhmcsResetTrafficPath(serviceId);
        target.serviceId = serviceId;
        SsoPageMessages messages;
        messages.invalidLink = l10n.text(renewal ? AppText::renewalInvalidLink : AppText::resetTrafficInvalidLink);
        messages.launchFailed = l10n.text(renewal ? AppText::renewalLaunchFailed : AppText::resetTrafficLaunchFailed);
        messages.fallbackError = l10n.text(renewal ? AppText::renewalOpenFailed : AppText::resetTrafficOpenFailed);
        co_await openWhmcsSsoPage(*token, target, ssoNoticesFor(this), messages);
    } catch (...) {
        // A detached coroutine has no caller to receive the exception, so the failure ends here:
        // it is logged in any case and shown to the user if the tab still exists.
        platform::debugLog(std::string("[VpnHomeTab] open ") + name +
                           " failed: " + platform::describeException(std::current_exception()));
        if (alive)
            showAppSnackBarMessage(
                this, appL10n().text(renewal ? AppText::renewalOpenFailed : AppText::resetTrafficOpenFailed));
    }
}

} // namespace vorn::app
