/*
 * Builds the settings page and turns taps on its rows into actions. The constructor makes one tile
 * for each entry of the row table, and retranslate fills in the texts from the latest
 * SettingsTabValues, the theme and language controllers and the tab's own state. A change to those
 * values goes out through their callbacks and shows here only once the owner passes new values to
 * setValues. The tab's own coroutines run detached and can outlast it, so they hold a lifetime
 * guard and check it after a wait before they touch the tab again.
 */
#include "app/screens/settings_tab.h"

#include "app/app_locale.h"
#include "app/auth_service.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/scroll_view.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/main.h"
#include "app/screens/advanced_settings_page.h"
#include "app/screens/app_pickers.h"
#include "app/screens/app_theme.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/main_screen.h"
#include "app/screens/mode_selection_drawer.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/routing_rules_page.h"
#include "app/screens/screen_links.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace vorn::app {

using namespace std::chrono_literals;

namespace {

// Height without the shell's top inset, which layoutTitle adds.
constexpr int kTitleBarHeight = 52;
constexpr platform::Duration kBackdropFade = 250ms;

// The title is a text id and not a string, so that retranslate can look it up again after a change
// of language.
struct RowSpec {
    SettingsTab::Row row;
    const char *icon;
    AppText title;
};

// The order must match the Row enum: the constructor appends the tiles in this order and tile()
// indexes them by the enum's value. For example, customRules has the value 5 and must stay the
// sixth entry, or taps and texts would land on different rows.
const RowSpec kRows[] = {
    {SettingsTab::accountInfo, "person", AppText::settingsAccountInfo},
    {SettingsTab::subscription, "workspace_premium", AppText::settingsSubscription},
    {SettingsTab::switchService, "swap_horiz", AppText::settingsSwitchService},
    {SettingsTab::currentMode, "alt_route", AppText::settingsCurrentMode},
    {SettingsTab::advanced, "tune", AppText::settingsAdvanced},
    {SettingsTab::customRules, "format_list_bulleted", AppText::settingsCustomRules},
    {SettingsTab::appearance, "dark_mode", AppText::settingsAppearance},
    {SettingsTab::language, "language", AppText::settingsLanguage},
    {SettingsTab::contactSupport, "headphones", AppText::settingsContactSupport},
    {SettingsTab::checkUpdates, "system_update", AppText::settingsCheckUpdates},
    {SettingsTab::currentVersion, "info", AppText::settingsCurrentVersion},
};

// Takes an exception_ptr so that a catch (...) block, which has no exception object to name, can
// pass std::current_exception().
void logLine(const char *prefix, std::exception_ptr error)
{
    platform::debugLog(std::string(prefix) + platform::describeException(error));
}

// The full-width sign-out button: the surface as fill, the text in system red.
class SignOutButton : public QAbstractButton, public kit::DrawnTextSource {
public:
    explicit SignOutButton(QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(50);
    }
    QSize sizeHint() const override { return QSize(320, 50); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(kit::roleColor(kit::ColorRole::divider), 1));
        painter.setBrush(kit::roleColor(kit::ColorRole::surface));
        // The half-pixel inset puts the centre of the 1-pixel pen in the middle of the edge
        // pixels, so that the outline is sharp and is not cut off at the widget's border.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
        // The pen set here gives the colour of the text, which drawnTexts describes without one.
        painter.setPen(kit::roleColor(kit::ColorRole::error));
        kit::paintDrawnTexts(painter, *this);
    }
    std::vector<kit::DrawnText> drawnTexts() const override
    {
        QFont font = this->font();
        font.setPixelSize(17);
        font.setWeight(QFont::DemiBold);
        return {kit::drawnText(text(), font, QRectF(rect()), Qt::AlignCenter)};
    }
};

// The pinned title: its backdrop (the translucent bar colour and a hairline)
// at the opacity of the fade.
class TitleBar : public QWidget {
public:
    // The animated value is borrowed from the tab, which is also the bar's parent. The bar does
    // not watch it: the tab's constructor connects the animation to update().
    TitleBar(const kit::AnimatedValue<double> *backdrop, QWidget *parent) : QWidget(parent), _backdrop(backdrop) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const double opacity = _backdrop->value();
        // At rest nothing is painted, so the list shows through behind the title.
        if (opacity <= 0)
            return;
        QPainter painter(this);
        painter.setOpacity(opacity);
        painter.fillRect(rect(), kit::roleColor(kit::ColorRole::barBackground));
        painter.fillRect(QRect(0, height() - 1, width(), 1), kit::roleColor(kit::ColorRole::divider));
    }

private:
    const kit::AnimatedValue<double> *_backdrop;
};

} // namespace

// The limit itself does not count: 10 is unscrolled and 10.5 is scrolled. Negative offsets count
// as unscrolled too.
bool isSettingsOffsetScrolled(double offset)
{
    return offset > 10;
}

// ---- Row

SettingsTile::SettingsTile(std::string icon, QWidget *parent) : kit::Button(QString(), parent), _icon(std::move(icon))
{
    setMinimumHeight(52);
}

void SettingsTile::setTitle(const QString &title)
{
    setText(title);
    update();
}

// retranslate sets the trailing text of many rows on each setValues, so an unchanged text returns
// early and costs no repaint.
void SettingsTile::setTrailingText(const QString &text)
{
    if (_trailing == text)
        return;
    _trailing = text;
    update();
}

// Sets the cursor, the keyboard focus and the look together; the room for the chevron in
// drawnTexts and the handling of a release follow the same flag.
void SettingsTile::setTappable(bool tappable)
{
    _tappable = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
    // A new focus policy does not take away a focus the row already holds, so it is given up here.
    if (!tappable && hasFocus())
        clearFocus();
    update();
}

void SettingsTile::setLast(bool last)
{
    _last = last;
    update();
}

// A row that is not tappable must not reach the base handler, which would emit clicked. The press
// is not filtered in this class, so the down state is cleared by hand, and the event is accepted
// so that it does not travel on to the parent.
void SettingsTile::mouseReleaseEvent(QMouseEvent *event)
{
    if (!_tappable) {
        setDown(false);
        event->accept();
        return;
    }
    kit::Button::mouseReleaseEvent(event);
}

namespace {
constexpr int kTileSide = 16;
// Side margin, icon width and gap: 16 + 22 + 14 = 52. The title and the divider both start here.
constexpr int kTileTitleLeft = kTileSide + 22 + 14;
} // namespace

// Lays out the texts for the row's present size. The title always comes first in the result, since
// paintEvent picks the colours by index. Example for a tappable row 320 wide: right is 320 - 16 -
// 22 = 282, and the trailing text may take (282 - 52) / 2 = 115. If it needs only 60, right
// becomes 282 - 60 - 8 = 214 and the title gets 214 - 52 = 162.
std::vector<kit::DrawnText> SettingsTile::drawnTexts() const
{
    // From the right: the chevron, the trailing text (at most half of what
    // is left), then the title.
    int right = width() - kTileSide;
    if (_tappable)
        right -= 16 + 6;
    std::vector<kit::DrawnText> texts;
    QFont titleFont = font();
    titleFont.setPixelSize(17);
    // The title's room is left empty for now, because it depends on how much the trailing text
    // really takes.
    kit::DrawnText title = kit::drawnText(text(), titleFont, {}, Qt::AlignVCenter | Qt::AlignLeft);
    title.elide = true;
    if (!_trailing.isEmpty()) {
        QFont trailingFont = font();
        trailingFont.setPixelSize(15);
        // In a very narrow row the difference is negative, so the width is held at 0.
        const int available = std::max(0, (right - kTileTitleLeft) / 2);
        kit::DrawnText trailing =
            kit::drawnText(_trailing, trailingFont, QRectF(right - available, 0, available, height()),
                           Qt::AlignVCenter | Qt::AlignRight);
        trailing.elide = true;
        // The text is measured as it is shown, after eliding, and not by its reserved half, so
        // that a short trailing text leaves the rest to the title. The width is rounded up so that
        // the title cannot reach into its last fraction of a pixel.
        const QString shown = kit::shownLines(trailing).value(0);
        right -= static_cast<int>(std::ceil(QFontMetricsF(trailingFont).horizontalAdvance(shown))) + 8;
        texts.push_back(trailing);
    }
    title.room = QRectF(kTileTitleLeft, 0, std::max(0, right - kTileTitleLeft), height());
    // Put in front although it was finished last, to keep the title at index 0.
    texts.insert(texts.begin(), title);
    return texts;
}

void SettingsTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The down state alone is not enough: a press can set it on a row that is not tappable, and
    // such a row shows no highlight.
    if (isDown() && _tappable)
        painter.fillRect(rect(), kit::roleColor(kit::ColorRole::textMuted, 0.08));
    kit::paintIcon(painter, QRectF(kTileSide, (height() - 22) / 2.0, 22, 22), _icon,
                   kit::roleColor(kit::ColorRole::textMuted));
    if (_tappable)
        kit::paintIcon(painter, QRectF(width() - kTileSide - 16, (height() - 16) / 2.0, 16, 16), "chevron_right",
                       kit::roleColor(kit::ColorRole::textSecondary));
    // The title in the primary text colour, the trailing text in the secondary.
    const std::vector<kit::DrawnText> texts = drawnTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        painter.setPen(kit::roleColor(i == 0 ? kit::ColorRole::textPrimary : kit::ColorRole::textSecondary));
        kit::paintDrawnText(painter, texts[i]);
    }
    if (!_last)
        painter.fillRect(QRect(kTileTitleLeft, height() - 1, width() - kTileTitleLeft, 1),
                         kit::roleColor(kit::ColorRole::divider));
    paintFocusRingIfFocused(painter, QRectF(rect()).adjusted(4, 2, -4, -2), 8);
}

// ---- Tab

SettingsTab::SettingsTab(QWidget *parent)
    : QWidget(parent), _scroll(new kit::ScrollView(this)),
      _title(new kit::Label({}, kit::ColorRole::textPrimary, 17, QFont::DemiBold)),
      _backdrop(0.0, kBackdropFade, kit::Curves::easeInOut, kit::lerpValue, this)
{
    // The address of _backdrop can be passed on because the member was already built in the
    // initializer list.
    _titleBar = new TitleBar(&_backdrop, this);
    auto *titleLayout = new QVBoxLayout(_titleBar);
    titleLayout->setContentsMargins(16, 0, 16, 0);
    _title->setAlignment(Qt::AlignCenter);
    titleLayout->addWidget(_title);
    // Each step of the fade repaints the bar only. qOverload<> picks the update() without
    // arguments.
    connect(&_backdrop.controller(), &kit::AnimationController::valueChanged, _titleBar, qOverload<>(&QWidget::update));

    _scroll->setBounces(true);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    // The bar lies over the scroll view, so the content starts at 52 + 8 = 60 to keep the first
    // row clear of it while the list is at its top.
    column->setContentsMargins(16, kTitleBarHeight + 8, 16, 24);
    column->setSpacing(24);

    auto *card = new kit::Card;
    card->body()->setContentsMargins(0, 4, 0, 4);
    card->body()->setSpacing(0);
    for (const RowSpec &spec : kRows) {
        auto *tile = new SettingsTile(spec.icon);
        tile->setLast(spec.row == currentVersion);
        tile->setTappable(spec.row != currentVersion);
        // Copied so that the handler below captures a plain value and not the loop's reference.
        const Row row = spec.row;
        connect(tile, &QAbstractButton::clicked, this, [this, row] { onTileTapped(row); });
        card->body()->addWidget(tile);
        // The position in this vector is the row's enum value, which tile() relies on.
        _tiles.push_back(tile);
    }
    column->addWidget(card);
    auto *signOut = new SignOutButton;
    // The lambda captures nothing of the tab, so the sign-out does not depend on the tab living
    // until it ends.
    connect(signOut, &QAbstractButton::clicked, this, [] { platform::detach(performLogout()); });
    _signOut = signOut;
    column->addWidget(signOut);
    column->addStretch(1);
    _scroll->setContent(content);
    connect(_scroll, &kit::ScrollView::offsetChanged, this, &SettingsTab::onScrolled);

    // The trailing texts of the appearance and language rows follow their controllers.
    connect(&AppThemeController::instance(), &AppThemeController::changed, this, [this] { retranslate(); });
    connect(&AppLocaleController::instance(), &AppLocaleController::changed, this, [this] { retranslate(); });
    // Runs before the first retranslate, which shows the version. That call also needs the tiles
    // and the sign-out button, so it stays last.
    _loadAppVersion();
    retranslate();
}

SettingsTab::~SettingsTab() = default;

// Takes the owner's whole state at once. The fade gets a new target only when the scrolled flag
// flips, so other updates leave a running fade alone; the texts are refreshed each time.
void SettingsTab::setValues(SettingsTabValues values)
{
    const bool scrolledChanged = values.isSettingsScrolled != _values.isSettingsScrolled;
    _values = std::move(values);
    if (scrolledChanged)
        _backdrop.setTarget(_values.isSettingsScrolled ? 1.0 : 0.0);
    retranslate();
}

// Refreshes the trailing values as well as the translated titles, so it also serves changes that
// have nothing to do with the language. It can be called repeatedly, but only after the
// constructor has filled _tiles and _signOut.
void SettingsTab::retranslate()
{
    const AppLocalizations &l10n = appL10n();
    _title->setText(l10n.text(AppText::settingsTitle));
    for (const RowSpec &spec : kRows)
        tile(spec.row)->setTitle(l10n.text(spec.title));
    tile(subscription)->setTrailingText(_values.service.title());
    tile(currentMode)->setTrailingText(VpnRoutingMode::labelFor(_values.proxyMode, l10n));
    tile(customRules)->setTrailingText(RoutingRulesStore::rulesSummary(_values.routingRules));
    tile(appearance)->setTrailingText(AppThemeController::labelFor(AppThemeController::instance().themeMode(), l10n));
    tile(language)->setTrailingText(AppLocaleController::labelFor(AppLocaleController::instance().preference(), l10n));
    // An empty string takes the trailing text away again once no check is running.
    tile(checkUpdates)->setTrailingText(_isCheckingForUpdates ? l10n.text(AppText::settingsChecking) : QString());
    tile(currentVersion)->setTrailingText(_appVersion);
    // The member is a plain QWidget because the button's class is local to this source. The cast
    // holds as long as the constructor stores a button there.
    static_cast<QAbstractButton *>(_signOut)->setText(l10n.text(AppText::signOut));
    _signOut->update();
}

void SettingsTab::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

// The scroll view gets the whole area, also the part under the title, so that the list passes
// beneath the bar.
void SettingsTab::resizeEvent(QResizeEvent *)
{
    _scroll->setGeometry(rect());
    layoutTitle();
}

// The bar grows by the shell's top inset and the layout's top margin pushes the title below it.
// With an inset of 28 the bar is 80 high and the title is centred in the lower 52. Without a shell
// the inset is 0.
void SettingsTab::layoutTitle()
{
    const kit::WindowShell *shell = kit::shellOf(this);
    const int top = shell ? shell->insets().top() : 0;
    _titleBar->setGeometry(0, 0, width(), kTitleBarHeight + top);
    _titleBar->layout()->setContentsMargins(16, top, 16, 0);
    // Keeps the bar above the scroll view, which covers the same area.
    _titleBar->raise();
}

// Reports only a crossing of the limit, not each movement. The flag compared here is the owner's
// and is not changed here: the fade starts when the owner answers with setValues, and until then
// further offsets beyond the limit are reported again.
void SettingsTab::onScrolled(double offset)
{
    const bool scrolled = isSettingsOffsetScrolled(offset);
    if (scrolled != _values.isSettingsScrolled && _values.onSettingsScrollChanged)
        _values.onSettingsScrollChanged(scrolled);
}

// A failure is only logged. The version stays empty and its row then shows no trailing text.
void SettingsTab::_loadAppVersion()
{
    try {
        _appVersion = UpdateService::appVersion();
    } catch (...) {
        logLine("[SettingsTab] Failed to load app version: ", std::current_exception());
    }
}

void SettingsTab::_showSettingsMessage(const QString &message)
{
    showAppSnackBarMessage(this, message);
}

// Starts the action of a row with the values held at the moment of the tap. The actions that wait
// are detached, so this returns before they finish.
void SettingsTab::onTileTapped(Row row)
{
    switch (row) {
    case accountInfo:
        platform::detach(_openWhmcsPortal(QStringLiteral("clientarea:profile")));
        break;
    case subscription:
        // An id of 0 or less names no service to open, so the user gets a message instead of a
        // page.
        if (_values.service.id > 0)
            platform::detach(_openWhmcsPortal(QStringLiteral("clientarea:product_details"), _values.service.id));
        else
            _showSettingsMessage(appL10n().text(AppText::serviceInfoInvalid));
        break;
    case switchService:
        platform::detach(_switchService());
        break;
    case currentMode:
        showModeSelectionDrawer(this, _values.proxyMode, _values.onProxyModeChanged);
        break;
    case advanced:
        platform::detach(pushAdvancedSettingsPage(this, advancedFields()));
        break;
    case customRules:
        platform::detach(_openCustomRules());
        break;
    case appearance:
        platform::detach(showAppThemePicker(this));
        break;
    case language:
        platform::detach(showAppLanguagePicker(this));
        break;
    case contactSupport:
        openCustomerServiceFromContext(this);
        break;
    case checkUpdates:
        platform::detach(_checkForUpdates());
        break;
    // The version row only shows text and rowCount is not a row; both are listed so that the
    // switch covers the whole enum.
    case currentVersion:
    case rowCount:
        break;
    }
}

// The plain fields are a copy made at the tap and do not follow later changes. currentValues is
// the live way back to the tab for a page that stays open across calls of setValues.
AdvancedSettingsPage::Fields SettingsTab::advancedFields() const
{
    AdvancedSettingsPage::Fields fields;
    fields.proxyPort = _values.proxyPort;
    fields.onProxyPortChanged = _values.onProxyPortChanged;
    fields.systemProxyAutoEnabled = _values.systemProxyAutoEnabled;
    fields.onSystemProxyAutoEnabledChanged = _values.onSystemProxyAutoEnabledChanged;
    fields.allowLanEnabled = _values.allowLanEnabled;
    fields.onAllowLanEnabledChanged = _values.onAllowLanEnabledChanged;
    fields.wintunEnabled = _values.wintunEnabled;
    fields.onWintunEnabledChanged = _values.onWintunEnabledChanged;
    fields.autoConnectOnLaunch = _values.autoConnectOnLaunch;
    fields.onAutoConnectOnLaunchChanged = _values.onAutoConnectOnLaunchChanged;
    fields.trayIconVisible = _values.trayIconVisible;
    fields.onTrayIconVisibleChanged = _values.onTrayIconVisibleChanged;
    // The tab holds the controller's values of each rebuild.
    fields.currentValues = [tab = QPointer<const SettingsTab>(this), shown = AdvancedSettingsValues{}]() mutable {
        // While the tab lives, each call stores what it reads in the closure. After the tab is
        // gone the last values read are returned, or the defaults if there was no earlier call.
        // The initializer below must follow the member order of AdvancedSettingsValues.
        if (tab) {
            const SettingsTabValues &v = tab->values();
            shown = {v.proxyPort,     v.systemProxyAutoEnabled, v.allowLanEnabled,
                     v.wintunEnabled, v.autoConnectOnLaunch,    v.trayIconVisible};
        }
        return shown;
    };
    return fields;
}

// Opens the rules page and passes its outcome to the owner. If the page neither saved nor stored
// anything, nothing is reported.
QCoro::Task<> SettingsTab::_openCustomRules()
{
    const kit::LifetimeGuard alive(this);
    const RoutingRulesPageOutcome outcome =
        co_await pushRoutingRulesPage(this, _values.routingRules, _values.isConnected);
    // The tab may have gone while the page was open, so the guard is tested before _values is
    // read.
    if (!alive || !_values.onRoutingRulesChanged)
        co_return;
    if (outcome.saved) {
        co_await _values.onRoutingRulesChanged(*outcome.saved);
    } else if (outcome.storedWithoutApply) {
        // The page stored rules that it could not push: show what is stored.
        co_await _values.onRoutingRulesChanged(RoutingRulesStore::loadRules());
    }
}

// The destination is taken by value because the coroutine outlives the call that started it: a
// reference to the caller's temporary string would dangle after the first wait. A serviceId of 0,
// the default, is used for pages that concern no single service.
QCoro::Task<> SettingsTab::_openWhmcsPortal(QString destination, int64_t serviceId)
{
    const kit::LifetimeGuard alive(this);
    if (!alive)
        co_return;
    const AppLocalizations &l10n = appL10n();
    try {
        const std::optional<QString> token = co_await loadAccountSessionToken();
        if (!alive)
            co_return;
        // A blank token is treated like a missing one, so no sign-on is tried with it.
        if (!token || token->trimmed().isEmpty()) {
            _showSettingsMessage(l10n.text(AppText::credentialsNoLongerValid));
            co_return;
        }
        WhmcsSsoTarget target;
        target.destination = destination;
        target.serviceId = serviceId;
        SsoPageMessages messages;
        messages.invalidLink = l10n.text(AppText::whmcsInvalidLink);
        messages.launchFailed = l10n.text(AppText::whmcsLaunchFailed);
        messages.fallbackError = l10n.text(AppText::whmcsOpenFailed);
        co_await openWhmcsSsoPage(*token, target, ssoNoticesFor(this), messages);
    } catch (...) {
        logLine("[SettingsTab] open WHMCS portal failed: ", std::current_exception());
        if (alive)
            _showSettingsMessage(appL10n().text(AppText::whmcsOpenFailed));
    }
}

// The flag keeps a second tap from starting another check. It stays set until the update dialog's
// task has ended too, so the row shows its checking text for that long.
QCoro::Task<> SettingsTab::_checkForUpdates()
{
    if (_isCheckingForUpdates)
        co_return;
    _isCheckingForUpdates = true;
    retranslate();
    const kit::LifetimeGuard alive(this);
    try {
        const UpdateCheckResult result = co_await UpdateService::checkForUpdates();
        // Returning without clearing the flag is right here, as the tab that held it is gone.
        if (!alive)
            co_return;
        // The dialog's callback holds a QPointer and not this, since it can be called after the
        // tab has been destroyed.
        if (result.available) {
            // A named callback: a closure made inside the awaited call would be
            // a temporary of the suspended expression.
            QPointer<SettingsTab> self(this);
            UpdateMessageCallback onMessage = [self](const QString &message) {
                if (self)
                    self->_showSettingsMessage(message);
            };
            co_await showAppUpdateDialog(this, result, std::move(onMessage));
        } else {
            _showSettingsMessage(appL10n().text(AppText::alreadyLatestVersion));
        }
    } catch (const UpdateCheckException &e) {
        // This exception brings its own text for the user; other failures are logged and shown
        // with a general message.
        if (alive)
            _showSettingsMessage(e.message());
    } catch (...) {
        logLine("[SettingsTab] check for updates failed: ", std::current_exception());
        if (alive)
            _showSettingsMessage(appL10n().text(AppText::updateCheckFailed));
    }
    // Reached after success and after a handled failure alike, so a failed check can be tried
    // again.
    if (alive) {
        _isCheckingForUpdates = false;
        retranslate();
    }
}

// Lets the user pick another service and restarts the main screen with it. The order is: prepare,
// read the stored services, run the drawer, save the choice, replace the pages. A failure in these
// steps ends in the last handler with one general message.
QCoro::Task<> SettingsTab::_switchService()
{
    const kit::LifetimeGuard alive(this);
    try {
        // Without a callback, or when it answers false, the switch ends silently.
        if (!_values.onPrepareForPlanSwitch || !co_await _values.onPrepareForPlanSwitch())
            co_return;
        if (!alive)
            co_return;
        // Missing: sign in again; fewer than two (also "[]"): no other; not a
        // JSON array: the switch fails.
        const std::optional<std::vector<MyService>> stored = co_await loadMyServices();
        if (!alive)
            co_return;
        if (!stored) {
            _showSettingsMessage(appL10n().text(AppText::noOtherServicesSignInAgain));
            co_return;
        }
        const std::vector<MyService> &services = *stored;
        // The list is expected to hold the current service too, so one entry leaves nothing to
        // switch to.
        if (services.size() < 2) {
            _showSettingsMessage(appL10n().text(AppText::noOtherServicesUnderAccount));
            co_return;
        }
        // The loader hands the chosen service to the core; the store learns of
        // it only when the drawer returns it.
        PlanLoader loader = [](MyService service) { return AuthService::completeLogin(std::move(service)); };
        // Copied before the drawer opens: setValues may replace _values during the wait, and a
        // cancelled switch must restore the service that was in use when it began.
        const MyService current = _values.service;
        PlanSelectionOutcome outcome = co_await showPlanSelectionDrawer(this, loader, services);
        if (!outcome.result) {
            // If the loader never ran, the core was not given another service and there is nothing
            // to restore.
            if (outcome.loaderStarted) {
                // The core may hold the other service's token now: give it the
                // current one back, after the late loader call has ended, unless
                // the session itself has ended meanwhile (the tab went with it).
                co_await outcome.loaderDone.future();
                if (!alive)
                    co_return;
                try {
                    co_await AuthService::completeLogin(current);
                } catch (...) {
                    // The user has already left the drawer, so a failed restore is logged without
                    // a message.
                    logLine("[SettingsTab] Failed to restore the current service: ", std::current_exception());
                }
            }
            co_return;
        }
        // Points into outcome, which lives in the coroutine's frame and so stays valid across the
        // wait below.
        const PlanSelectionResult *result = &*outcome.result;
        if (!alive)
            co_return;
        // The choice is stored before the new main screen is made, so that the stored service
        // already matches the one it shows.
        co_await saveSavedService(result->service);
        if (!alive)
            co_return;
        // The tab's own page is among those replaced, so nothing after this may use the tab.
        if (kit::Navigator *navigator = kit::navigatorOf(this))
            navigator->replaceAll(new MainScreen(result->appData, result->service));
    } catch (...) {
        logLine("[SettingsTab] Failed to switch plan: ", std::current_exception());
        if (alive)
            _showSettingsMessage(appL10n().text(AppText::switchServiceFailed));
    }
}

} // namespace vorn::app
