#include "app/screens/main_screen.h"

#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/main_screen_state.h"
#include "app/notices.h"
#include "app/screens/pending_pieces.h"
#include "app/screens/settings_tab.h"
#include "app/screens/vpn_home_tab.h"
#include "platform/async/task.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace vorn::app {

namespace {

// One item: the icon above the label, secondary when selected, else muted.
class BottomNavItem : public QAbstractButton {
public:
    BottomNavItem(std::string icon, QWidget *parent = nullptr) : QAbstractButton(parent), _icon(std::move(icon))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::NoFocus);
    }
    void setSelected(bool selected)
    {
        _selected = selected;
        update();
    }
    bool isSelected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = kit::roleColor(_selected ? kit::ColorRole::secondary : kit::ColorRole::textMuted);
        const QRectF icon((width() - 24) / 2.0, 5, 24, 24);
        kit::paintIcon(painter, icon, _icon, color);
        QFont font = this->font();
        font.setPixelSize(11);
        font.setWeight(_selected ? QFont::DemiBold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QRect(0, 30, width(), 16), Qt::AlignHCenter | Qt::AlignTop, text());
    }

private:
    std::string _icon;
    bool _selected = false;
};

// Handlers reach the controller through coroutines of their own whose frames
// hold copies of what they need: the closures that start them are replaced at
// every rebuild, also while a flow they started still runs.
template<typename R, typename Method, typename... Args>
QCoro::Task<R> callState(std::weak_ptr<MainScreenState> weak, Method method, Args... args)
{
    auto state = weak.lock();
    if constexpr (std::is_void_v<R>) {
        if (state)
            co_await((*state).*method)(std::move(args)...);
    } else {
        if (!state)
            co_return R{};
        co_return co_await((*state).*method)(std::move(args)...);
    }
}

QCoro::Task<> showUpdateDialog(QPointer<MainScreen> screen, UpdateCheckResult result)
{
    if (screen)
        co_await pending::showAppUpdateDialog(screen.data(), std::move(result));
}

} // namespace

// ---- Bottom navigation

DesktopBottomNav::DesktopBottomNav(QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < 2; ++i) {
        auto *item = new BottomNavItem(i == 0 ? "shield" : "settings");
        item->setFixedHeight(50);
        connect(item, &QAbstractButton::clicked, this, [this, i] { emit tabSelected(i); });
        row->addWidget(item, 1, Qt::AlignTop);
        _items.push_back(item);
    }
    setCurrentIndex(0);
    retranslate();
}

QWidget *DesktopBottomNav::item(int index) const
{
    return index >= 0 && index < static_cast<int>(_items.size()) ? _items[static_cast<size_t>(index)] : nullptr;
}

void DesktopBottomNav::setCurrentIndex(int index)
{
    _currentIndex = index;
    for (size_t i = 0; i < _items.size(); ++i)
        static_cast<BottomNavItem *>(_items[i])->setSelected(static_cast<int>(i) == index);
}

void DesktopBottomNav::retranslate()
{
    static_cast<BottomNavItem *>(_items[0])->setText(appL10n().text(AppText::navConnect));
    static_cast<BottomNavItem *>(_items[1])->setText(appL10n().text(AppText::navSettings));
}

void DesktopBottomNav::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void DesktopBottomNav::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kit::roleColor(kit::ColorRole::barBackground));
    painter.fillRect(QRect(0, 0, width(), 1), kit::roleColor(kit::ColorRole::divider));
}

// ---- Main screen

MainScreen::MainScreen(AppData appData, MyService service, QWidget *parent)
    : QWidget(parent), _tabs(new QStackedLayout), _home(new VpnHomeTab), _settings(new SettingsTab),
      _nav(new DesktopBottomNav)
{
    _state = MainScreenState::create(std::move(appData), std::move(service), this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Both tabs stay built; the stack only shows one.
    _tabs->setStackingMode(QStackedLayout::StackOne);
    _tabs->addWidget(_home);
    _tabs->addWidget(_settings);
    column->addLayout(_tabs, 1);
    column->addWidget(_nav);
    connect(_nav, &DesktopBottomNav::tabSelected, this, &MainScreen::_onTabTapped);
    connect(_state.get(), &MainScreenState::changed, this, &MainScreen::rebuild);

    QPointer<MainScreen> self(this);
    _state->setUpdateDialogPresenter(
        [self](UpdateCheckResult result) { return showUpdateDialog(self, std::move(result)); });
    rebuild();
    _state->start();
}

MainScreen::~MainScreen()
{
    disposeState();
}

void MainScreen::disposeState()
{
    if (_state && _state->shown())
        _state->dispose();
}

bool MainScreen::event(QEvent *event)
{
    // The navigator marks a page that leaves it; the controller stops with it.
    if (event->type() == QEvent::DynamicPropertyChange && !isNoticeContextMounted(this))
        disposeState();
    return QWidget::event(event);
}

void MainScreen::resizeEvent(QResizeEvent *event)
{
    const kit::WindowShell *shell = kit::shellOf(this);
    const int bottom = shell ? shell->insets().bottom() : 0;
    _nav->setFixedHeight(bottomNavTotalHeight(QMargins(0, 0, 0, bottom)));
    QWidget::resizeEvent(event);
    rebuild();
}

void MainScreen::_onTabTapped(int index)
{
    // Every tap rebuilds, also on the tab already shown. A desktop window has no
    // status bar to restyle.
    _currentTabIndex = index;
    rebuild();
}

void MainScreen::_onSettingsScrollChanged(bool scrolled)
{
    _isSettingsScrolled = scrolled;
    rebuild();
}

void MainScreen::rebuild()
{
    if (!_state)
        return;
    MainScreenState &s = *_state;
    const std::weak_ptr<MainScreenState> weak = _state;

    VpnHomeTabValues home;
    home.appData = s.appData();
    home.service = s.service();
    home.isConnected = s.isConnected();
    home.isConnecting = s.isConnecting();
    home.isSwitchingNode = s.isSwitchingNode();
    home.selectedServerIndex = s.selectedServerIndex();
    home.proxyMode = s.proxyMode();
    home.showTunModeTag = s.showsTunTag();
    home.showSystemProxyTag = s.showsSystemProxyTag();
    home.isRefreshingAppData = s.isRefreshingAppData();
    home.onRefreshAppData = [weak] { return callState<bool>(weak, &MainScreenState::_forceRefreshAppData); };
    home.onSelectedServerIndexChanged = [weak](int index) {
        if (auto state = weak.lock())
            state->_onSelectedServerIndexChanged(index);
    };
    home.onToggleConnection = [weak](QString name) {
        if (auto state = weak.lock())
            platform::detach(state->_toggleConnection(std::move(name)));
    };
    home.isBackgroundRefreshRunning = [weak] {
        auto state = weak.lock();
        return state && state->appDataRefreshInFlight();
    };
    _home->setValues(std::move(home));

    SettingsTabValues settings;
    settings.service = s.service();
    settings.proxyMode = s.proxyMode();
    settings.onProxyModeChanged = [weak](QString mode) {
        return callState<void>(weak, &MainScreenState::_onProxyModeChanged, std::move(mode));
    };
    settings.proxyPort = s.proxyPort();
    settings.onProxyPortChanged = [weak](int port) {
        return callState<void>(weak, &MainScreenState::_onProxyPortChanged, port);
    };
    const auto boolHandler = [weak](QCoro::Task<> (MainScreenState::*handler)(bool)) {
        return [weak, handler](bool value) { return callState<void>(weak, handler, value); };
    };
    settings.wintunEnabled = s.wintunEnabled();
    settings.onWintunEnabledChanged = boolHandler(&MainScreenState::_onWintunEnabledChanged);
    settings.systemProxyAutoEnabled = s.systemProxyAutoEnabled();
    settings.onSystemProxyAutoEnabledChanged = boolHandler(&MainScreenState::_onSystemProxyAutoEnabledChanged);
    settings.allowLanEnabled = s.allowLanEnabled();
    settings.onAllowLanEnabledChanged = boolHandler(&MainScreenState::_onAllowLanEnabledChanged);
    settings.autoConnectOnLaunch = s.autoConnectOnLaunch();
    settings.onAutoConnectOnLaunchChanged = boolHandler(&MainScreenState::_onAutoConnectOnLaunchChanged);
    settings.trayIconVisible = s.trayIconVisible();
    settings.onTrayIconVisibleChanged = boolHandler(&MainScreenState::_onTrayIconVisibleChanged);
    settings.routingRules = s.routingRules();
    settings.isConnected = s.isConnected();
    settings.onRoutingRulesChanged = [weak](RoutingRules rules) -> QCoro::Task<> {
        if (auto state = weak.lock())
            state->_onRoutingRulesChanged(std::move(rules));
        return []() -> QCoro::Task<> { co_return; }();
    };
    settings.isSettingsScrolled = _isSettingsScrolled;
    QPointer<MainScreen> self(this);
    settings.onSettingsScrollChanged = [self](bool scrolled) {
        if (self)
            self->_onSettingsScrollChanged(scrolled);
    };
    settings.onPrepareForPlanSwitch = [weak] {
        return callState<bool>(weak, &MainScreenState::_prepareForPlanSwitch);
    };
    _settings->setValues(std::move(settings));

    _tabs->setCurrentIndex(_currentTabIndex);
    _nav->setCurrentIndex(_currentTabIndex);
}

} // namespace vorn::app
