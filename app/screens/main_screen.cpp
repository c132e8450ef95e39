/*
 * Keeps a signed-in page in step with its controller by copying the controller's fields, with
 * freshly made callbacks, into two tabs. Data goes down through rebuild(), which runs after a
 * controller change, a resize, a tab tap or a settings scroll change. Gestures come back through
 * closures that hold the controller weakly, or the widget through a QPointer, so a late call finds
 * null instead of a dead object. Signals, the dialog presenter and the first fill are in place
 * before the controller starts.
 */
#include "app/screens/main_screen.h"

#include "app/kit/bindings.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/kit/tab_view.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/main_screen_state.h"
#include "app/screens/app_update_dialog.h"
#include "app/screens/settings_tab.h"
#include "app/screens/vpn_home_tab.h"
#include "platform/async/task.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QPointer>
#include <QVBoxLayout>

namespace vorn::app {

namespace {

// Handlers reach the controller through coroutines of their own whose frames
// hold copies of what they need: the closures that start them are replaced at
// every rebuild, also while a flow they started still runs.
template <typename R, typename Method, typename... Args>
QCoro::Task<R> callState(std::weak_ptr<MainScreenState> weak, Method method, Args... args)
{
    // The locked pointer lives in this coroutine's frame, so the controller outlasts the awaited
    // handler even if the screen drops its own reference meanwhile.
    auto state = weak.lock();
    if constexpr (std::is_void_v<R>) {
        if (state)
            co_await ((*state).*method)(std::move(args)...);
    } else {
        // With the controller gone the caller still gets a finished task: for the bool handlers
        // the result is false.
        if (!state)
            co_return R{};
        co_return co_await ((*state).*method)(std::move(args)...);
    }
}

QCoro::Task<> showUpdateDialog(QPointer<MainScreen> screen, UpdateCheckResult result)
{
    // The pointer is tested when the coroutine runs, not when the closure was made; with the
    // screen gone the task ends without a dialog.
    if (screen)
        co_await showAppUpdateDialog(screen.data(), std::move(result));
}

} // namespace

// ---- Main screen

MainScreen::MainScreen(AppData appData, MyService service, QWidget *parent)
    : QWidget(parent), _tabs(new kit::TabView), _home(new VpnHomeTab), _settings(new SettingsTab)
{
    _state = MainScreenState::create(std::move(appData), std::move(service), this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Both tabs stay built; the view shows one above the bottom navigation.
    _tabs->addTab(_home, "shield", localText(AppText::navConnect));
    _tabs->addTab(_settings, "settings", localText(AppText::navSettings));
    column->addWidget(_tabs);
    connect(_tabs, &kit::TabView::tabTapped, this, &MainScreen::_onTabTapped);
    // Connected before start(), so a change reported during the start already refreshes the tabs.
    connect(_state.get(), &MainScreenState::changed, this, &MainScreen::rebuild);

    // sharedState() hands out owning pointers, so the controller can outlive this widget; the
    // presenter it stores must not hold a bare this.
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
    // Both the destructor and event() come here, possibly for the same screen, so shown() decides
    // whether disposal is still due. The pointer itself is kept, which leaves state() usable
    // afterwards.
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
    QWidget::resizeEvent(event);
    rebuild();
}

void MainScreen::_onTabTapped(int index)
{
    // Every tap rebuilds, also on the tab already shown. A desktop window has no
    // status bar to restyle.
    _currentTabIndex = index;
    // Uses the index stored just above: rebuild() ends by passing it to the tab view.
    rebuild();
}

void MainScreen::_onSettingsScrollChanged(bool scrolled)
{
    // The flag makes a round trip: the settings tab reports it, the screen stores it, and the
    // rebuild hands it back among the tab's values.
    _isSettingsScrolled = scrolled;
    rebuild();
}

void MainScreen::rebuild()
{
    if (!_state)
        return;
    MainScreenState &s = *_state;
    // Copied into the closures below in place of the shared pointer, which would let a tab's
    // stored callback keep the controller alive after the screen has gone.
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
    // The tab gets no task to wait on, so the flow is detached; what the tab learns of it comes
    // through fields such as isConnecting at a later rebuild.
    home.onToggleConnection = [weak](QString name) {
        if (auto state = weak.lock())
            platform::detach(state->_toggleConnection(std::move(name)));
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
    // Turns a bool handler of the controller into a tab callback. The inner closure copies both
    // the weak pointer and the method pointer, so it stays valid after this local helper is
    // destroyed.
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
        // The handler above has already run synchronously, so the tab gets an empty task that only
        // satisfies the callback's type. The coroutine lambda captures nothing, so its frame needs
        // no closure to stay alive.
        return []() -> QCoro::Task<> { co_return; }();
    };
    settings.isSettingsScrolled = _isSettingsScrolled;
    QPointer<MainScreen> self(this);
    // Scroll state belongs to the widget, not the controller, hence the QPointer here instead of
    // the weak controller pointer.
    settings.onSettingsScrollChanged = [self](bool scrolled) {
        if (self)
            self->_onSettingsScrollChanged(scrolled);
    };
    settings.onPrepareForPlanSwitch = [weak] { return callState<bool>(weak, &MainScreenState::_prepareForPlanSwitch); };
    _settings->setValues(std::move(settings));

    // Comes last, so both tabs hold their new values before the view is told which one to show.
    _tabs->setCurrentIndex(_currentTabIndex);
}

} // namespace vorn::app
