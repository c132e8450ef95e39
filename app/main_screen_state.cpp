/*
 * Keeps the main screen's state and runs the flows that change it: loading at launch, connecting,
 * switching node or mode, settings and account refresh. The flows are coroutines; those that
 * suspend usually test _shown again afterwards, because dispose() may have run meanwhile.
 * _isConnecting and _isSwitchingNode are the shared locks that make other flows refuse to start.
 * Changes of the connection end in _updateSystemProxy(), which reads _isConnected, so that field
 * has to be set first. start() follows create() and sets off the bootstrap: stored values, sync
 * with the core, update check, optional connect.
 */
#include "app/main_screen_state.h"

#include "app/app_timings.h"
#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/desktop_launch.h"
#include "app/desktop_prefs.h"
#include "app/desktop_tray.h"
#include "app/error_text.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/l10n_ext.h"
#include "app/main.h"
#include "app/safe_shared_preferences.h"
#include "app/system_proxy.h"
#include "app/vpn_privacy_consent.h"
#include "app/vpn_tunnel.h"
#include "platform/async/task.h"
#include "platform/channels/method_types.h"
#include "platform/debug_log.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

namespace vorn::app {
namespace {

QString l10n(AppText key)
{
    return appL10n().text(key);
}

void logLine(const char *prefix, const QString &detail)
{
    platform::debugLog(std::string(prefix) + detail.toStdString());
}

void logLine(const char *prefix, const std::string &detail)
{
    platform::debugLog(prefix + detail);
}

// The notice for a failed connection flow: a core failure's finished message, a
// platform error's message (or the fallback when it has none), else the
// fallback, with the failure printed after `logPrefix`.
QString failureNotice(std::exception_ptr error, const QString &fallback, const char *logPrefix)
{
    try {
        std::rethrow_exception(error);
    } catch (const CoreRequestException &e) {
        return e.message();
    } catch (const platform::PlatformError &e) {
        // An absent message and an empty one both give the fallback. Nothing is logged here,
        // unlike in the catch-all below.
        if (e.message() && !e.message()->empty())
            return QString::fromStdString(*e.message());
        return fallback;
    } catch (...) {
        logLine(logPrefix, errorText(error));
        return fallback;
    }
}

// Resumes on the next turn of the event loop, after the frame queued now.
QCoro::Task<> nextFrame()
{
    platform::Completer<> done;
    // The zero timeout fires once control is back in the event loop. With the application object
    // as context, the callback is dropped if that object is destroyed first.
    QTimer::singleShot(0, QCoreApplication::instance(), [done]() mutable { done.complete(); });
    co_await done.future();
}

// Gives nullopt both for an unavailable store and for a missing key. A stored empty string comes
// back as an empty string, so callers test isEmpty() as well.
std::optional<QString> readStoredString(const std::string &key)
{
    const auto prefs = loadSharedPreferencesSafely();
    if (!prefs)
        return std::nullopt;
    const auto value = prefs->getString(key);
    if (!value)
        return std::nullopt;
    return QString::fromStdString(*value);
}

// With a count of 3 the indices 0 to 2 pass; with a count of 0 none does, so an empty list needs
// no test of its own.
bool indexInside(int index, size_t count)
{
    return index >= 0 && static_cast<size_t>(index) < count;
}

} // namespace

// A one-shot or periodic timer on the process clock. Its callback holds only the
// slot, never the state, so a pending timer keeps nothing alive.
class MainScreenState::Timer {
public:
    ~Timer() { cancel(); }

    // Starting again replaces a pending run: the old slot is cancelled and a new one made, so a
    // late callback of the earlier run sees its own cancelled flag and cannot act for the new run.
    // The delay before a mode switch relies on this.
    void start(platform::Duration period, bool periodic, std::function<void()> fire)
    {
        cancel();
        _slot = std::make_shared<Slot>();
        // Remembered so that cancel() can tell whether the timer id belongs to the clock in place
        // at that time.
        _slot->clock = &platform::processClock();
        arm(_slot, period, periodic, std::move(fire));
    }

    void cancel()
    {
        if (!_slot)
            return;
        // Set before the slot is let go, since the clock's callback may still hold the slot and
        // tests this flag first.
        _slot->cancelled = true;
        // A clock replaced meanwhile (tests) has no timer of ours.
        if (_slot->clock == &platform::processClock() && _slot->id != 0)
            _slot->clock->cancel(_slot->id);
        _slot.reset();
    }

    // A one-shot timer turns inactive as it fires; a periodic one stays active until cancel().
    bool isActive() const { return _slot && !_slot->cancelled && !_slot->fired; }

private:
    // Shared by the timer and its clock callback, so it stays valid for the callback after the
    // timer has dropped it. The id changes with each periodic re-arming.
    struct Slot {
        platform::Clock *clock = nullptr;
        uint64_t id = 0;
        bool cancelled = false;
        bool fired = false;
    };

    // Static, so that the callback refers to the slot alone and still works out correctly when the
    // Timer object is gone.
    static void arm(const std::shared_ptr<Slot> &slot, platform::Duration period, bool periodic,
                    std::function<void()> fire)
    {
        slot->id = slot->clock->callAfter(period, [slot, period, periodic, fire] {
            if (slot->cancelled)
                return;
            // The state is settled before fire() runs. A periodic timer is armed again first, so a
            // cancel() made inside fire() stops the new round; a one-shot is marked first, so
            // isActive() is already false inside fire().
            if (periodic)
                arm(slot, period, periodic, fire);
            else
                slot->fired = true;
            fire();
        });
    }

    std::shared_ptr<Slot> _slot;
};

// The object has to be owned by a shared_ptr: the flows call shared_from_this(), which throws on
// an object that has no such owner, and the timers hold weak pointers to it.
std::shared_ptr<MainScreenState> MainScreenState::create(AppData appData, MyService service, QObject *screen)
{
    return std::shared_ptr<MainScreenState>(new MainScreenState(std::move(appData), std::move(service), screen));
}

// A null screen is allowed. _hasScreen remembers whether one was given, so that notify() can tell
// a state without a screen from one whose screen is gone. Nothing is loaded before start().
MainScreenState::MainScreenState(AppData appData, MyService service, QObject *screen)
    : _service(std::move(service)), _screen(screen), _hasScreen(screen != nullptr), _appData(std::move(appData)),
      _appDataWatchTimer(std::make_unique<Timer>()), _systemProxyPollTimer(std::make_unique<Timer>()),
      _pendingModeSwitchTimer(std::make_unique<Timer>())
{
    // Ties the end of the state to the screen. With this as the context, Qt drops the connection
    // if the state is destroyed first.
    if (screen != nullptr)
        connect(screen, &QObject::destroyed, this, [this] { dispose(); });
}

MainScreenState::~MainScreenState()
{
    // Only the timers end here. Restoring the system proxy hangs on dispose() or on the
    // application's quit signal, not on destruction.
    cancelTimers();
}

bool MainScreenState::appDataWatchActive() const
{
    return _appDataWatchTimer->isActive();
}

bool MainScreenState::systemProxyPollActive() const
{
    return _systemProxyPollTimer->isActive();
}

// True from a mode change on a live connection until the delay runs out or is cancelled by a
// disconnect or dispose().
bool MainScreenState::pendingModeSwitchActive() const
{
    return _pendingModeSwitchTimer->isActive();
}

void MainScreenState::notify(const QString &message)
{
    // Flows may finish after dispose(); their notices are dropped here, so callers need no test of
    // their own.
    if (!_shown)
        return;
    // Without a screen the state itself serves as the context. If a screen was given but the
    // pointer is null by now, the message is dropped.
    QObject *context = _hasScreen ? _screen.data() : this;
    if (context != nullptr)
        showAppSnackBarMessage(context, message);
}

void MainScreenState::cancelTimers()
{
    _appDataWatchTimer->cancel();
    _systemProxyPollTimer->cancel();
    _pendingModeSwitchTimer->cancel();
}

// ---- Start and end --------------------------------------------------------------

void MainScreenState::start()
{
    // Works once: a second call, or a call after dispose(), does nothing.
    if (_started || !_shown)
        return;
    _started = true;
    followApplicationLifecycle();

    // The rules are read from the preferences store at once; the editor's later
    // saves arrive through _onRoutingRulesChanged.
    setField(_routingRules, RoutingRulesStore::loadRules());

    // The periodic refresh is armed only if the core is already started. The timer holds a weak
    // pointer, so it does not keep the state alive, and passes false so that the background
    // refresh shows no loading indicator.
    if (CoreRequest::isStarted()) {
        std::weak_ptr<MainScreenState> weak = weak_from_this();
        _appDataWatchTimer->start(appTimings().appDataWatchInterval, true, [weak] {
            if (auto self = weak.lock(); self && self->_shown)
                platform::detach(self->_refreshAppDataFromCore(false));
        });
    }
    // start() returns while the loading goes on; bootstrapFinished() is the way to wait for its
    // end.
    platform::detach(runBootstrap());
}

void MainScreenState::dispose()
{
    // Makes a repeated call harmless, for instance one by the owner followed by the screen's
    // destroyed signal.
    if (!_shown)
        return;
    // Cleared before the rest, so that flows still suspended find it false when they resume.
    _shown = false;
    for (const auto &connection : _lifecycleConnections)
        QObject::disconnect(connection);
    _lifecycleConnections.clear();
    cancelTimers();
    if (_started)
        platform::detach(restoreDesktopSystemProxyIfNeeded());
}

void MainScreenState::followApplicationLifecycle()
{
    auto *application = QCoreApplication::instance();
    if (application == nullptr)
        return;
    // The cast gives null in a process with a plain QCoreApplication; then only the quit signal is
    // followed.
    if (auto *gui = qobject_cast<QGuiApplication *>(application)) {
        _lifecycleConnections.push_back(
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive)
                    didChangeAppLifecycleState(AppLifecycleState::resumed);
            }));
    }
    _lifecycleConnections.push_back(connect(application, &QCoreApplication::aboutToQuit, this,
                                            [this] { didChangeAppLifecycleState(AppLifecycleState::detached); }));
}

void MainScreenState::didChangeAppLifecycleState(AppLifecycleState state)
{
    // Nothing is left to do after dispose(), which requests the proxy restore itself for a started
    // state.
    if (!_shown)
        return;
    // The system proxy may have been changed while the application was in the background, so its
    // status is read again on return.
    if (state == AppLifecycleState::resumed)
        platform::detach(_refreshSystemProxyStatus());
    else if (state == AppLifecycleState::detached)
        platform::detach(restoreDesktopSystemProxyIfNeeded());
}

QCoro::Task<> MainScreenState::bootstrapFinished() const
{
    // Completes after a failed bootstrap too, so a waiter is not left hanging; it is not told of
    // the failure.
    co_await _bootstrapDone.future();
}

QCoro::Task<> MainScreenState::runBootstrap()
{
    // Holds the state alive across the awaits, even if its owner lets go of it meanwhile. The
    // other flows that take self do so for the same reason.
    auto self = shared_from_this();
    try {
        // The three loads run side by side (tasks start at once).
        auto mode = loadProxyMode();
        auto lastServer = loadLastServer();
        auto settings = _initializeDesktopSettings();
        co_await std::move(mode);
        co_await std::move(lastServer);
        co_await std::move(settings);
        if (_shown) {
            // Lets one turn of the event loop pass, so the screen can show the loaded values
            // before a dialog or a connect begins. dispose() can run in that turn, hence the
            // second test of _shown.
            co_await nextFrame();
            if (_shown) {
                // The order matters: an update dialog is awaited to its end before the automatic
                // connect starts.
                co_await checkForUpdatesAtLaunch();
                co_await connectAtLaunch();
            }
        }
    } catch (...) {
        _bootstrapDone.complete();
        throw;
    }
    _bootstrapDone.complete();
}

QCoro::Task<> MainScreenState::loadProxyMode()
{
    // A failure is logged and not passed on, so an unreadable preference leaves the field as it
    // was and the bootstrap goes on.
    try {
        const auto stored = readStoredString(VpnRoutingMode::kPreferenceKey);
        if (!_shown || !stored || stored->isEmpty())
            co_return;
        const QString mode = VpnRoutingMode::normalize(*stored);
        setField(_proxyMode, mode);
        // Both fields start out equal, since no switch is pending. _performProxyModeSwitch() later
        // compares against this one to see whether the core needs a call.
        setField(_connectedProxyMode, std::optional<QString>(mode));
    } catch (...) {
        logLine("[MainScreen] Failed to load proxy mode: ", errorText(std::current_exception()));
    }
}

QCoro::Task<> MainScreenState::loadLastServer()
{
    try {
        const auto stored = readStoredString(lastConnectedServerPreferenceKey(_service).toStdString());
        if (!_shown || !stored || stored->isEmpty())
            co_return;
        // The server is stored by name because its position can change between runs. With the
        // servers Tokyo, Paris and Oslo, a stored "Paris" gives index 1 for both fields; a name no
        // longer in the list leaves them as they were.
        const auto servers = _appData.visibleServers();
        for (size_t i = 0; i < servers.size(); ++i) {
            if (servers[i].name == *stored) {
                setField(_selectedServerIndex, static_cast<int>(i));
                setField(_connectedServerIndex, static_cast<int>(i));
                break;
            }
        }
    } catch (...) {
        logLine("[MainScreen] Failed to load last connected server: ", errorText(std::current_exception()));
    }
}

// Polling catches changes made to the system proxy outside the application. Each tick only reads
// the status and corrects nothing.
void MainScreenState::startSystemProxyPoll()
{
    std::weak_ptr<MainScreenState> weak = weak_from_this();
    _systemProxyPollTimer->start(appTimings().systemProxyPollInterval, true, [weak] {
        if (auto self = weak.lock(); self && self->_shown)
            platform::detach(self->_refreshSystemProxyStatus());
    });
}

QCoro::Task<> MainScreenState::_initializeDesktopSettings()
{
    auto self = shared_from_this();
    try {
        // Comes before the port is read below, so that the field shows the port SystemProxy
        // settled on.
        SystemProxy::initialize();
        const bool autoEnabled = DesktopPrefs::loadSystemProxyAutoEnabled();
        const bool allowLan = DesktopPrefs::loadAllowLanEnabled();
        if (_shown) {
            setField(_proxyPort, SystemProxy::port());
            setField(_systemProxyAutoEnabled, autoEnabled);
            setField(_allowLanEnabled, allowLan);
        }
        // Detached, so that a slow status read does not hold up the remaining settings.
        platform::detach(_refreshSystemProxyStatus());
        if (_shown)
            startSystemProxyPoll();
    } catch (...) {
        logLine("[MainScreen] Failed to load proxy port: ", errorText(std::current_exception()));
    }

    // Separate from the block above: an error there is logged and these preferences are still
    // loaded.
    const auto prefs = loadSharedPreferencesSafely();
    if (!prefs || !_shown)
        co_return;
    try {
        // The legacy key counts only when the new one is absent. New false with legacy true gives
        // false, new absent with legacy true gives true, and both absent gives false.
        const bool tun =
            prefs->getBool(kPrefTunEnabled).value_or(prefs->getBool(kPrefLegacyWintunEnabled).value_or(false));
        const bool autoEnabled = prefs->getBool(kPrefSystemProxyAutoEnabled).value_or(true);
        const bool autoConnect = DesktopPrefs::loadAutoConnectOnLaunch();
        const bool trayVisible = DesktopPrefs::loadTrayIconVisible();
        setField(_wintunEnabled, tun);
        setField(_systemProxyAutoEnabled, autoEnabled);
        setField(_autoConnectOnLaunch, autoConnect);
        setField(_trayIconVisible, trayVisible);
        DesktopPrefs::syncIsTunModeMarker(tun);
        DesktopPrefs::syncDisabledSystemProxyMarker(autoEnabled);
    } catch (...) {
        logLine("[MainScreen] Failed to load TUN setting: ", errorText(std::current_exception()));
    }

    // Has to follow the loading of the settings, since the sync and the proxy update behind it
    // read _wintunEnabled and _systemProxyAutoEnabled.
    co_await _syncConnectionState();
    if (CoreRequest::isStarted()) {
        try {
            // Brings a core that is already running in line with the stored setting; a later
            // connect sends it again.
            co_await CoreRequest::setAllowLAN(_allowLanEnabled);
        } catch (...) {
            logLine("[MainScreen] Failed to apply allow LAN setting: ", errorText(std::current_exception()));
        }
    }
}

QCoro::Task<> MainScreenState::checkForUpdatesAtLaunch()
{
    auto self = shared_from_this();
    // Failures end here as a log line, so that connectAtLaunch() still gets its turn.
    try {
        const UpdateCheckResult result = co_await UpdateService::checkForUpdates();
        if (!_shown || !result.available)
            co_return;
        if (_updateDialogPresenter)
            co_await _updateDialogPresenter(result);
        else
            logLine("[MainScreen] update available: ", result.latestVersion);
    } catch (...) {
        logLine("[MainScreen] auto update check failed: ", errorText(std::current_exception()));
    }
}

QCoro::Task<> MainScreenState::connectAtLaunch()
{
    auto self = shared_from_this();
    // _isConnected can already be true at this point, because _syncConnectionState() takes over a
    // connection the core already had.
    if (!_shown || !_autoConnectOnLaunch || _isConnected || _isConnecting || _appData.isExpired(_service))
        co_return;
    const auto servers = _appData.visibleServers();
    // The list may be empty, or shorter than the selected index assumes; then nothing is
    // connected.
    if (!indexInside(_selectedServerIndex, servers.size()))
        co_return;
    co_await _connectToServer(servers[static_cast<size_t>(_selectedServerIndex)].name);
}

// ---- Connection state and system proxy ------------------------------------------

QCoro::Task<> MainScreenState::_syncConnectionState()
{
    auto self = shared_from_this();
    if (!CoreRequest::isStarted())
        co_return;
    try {
        const CoreConnectionState state = co_await CoreRequest::getState();
        if (!_shown)
            co_return;
        // Compared before the field is overwritten. At launch the field is false: a connected core
        // counts as a change and the proxy follows, while an idle core leaves the proxy alone.
        // With TUN on, the proxy is not touched here.
        const bool changedState = state.connected != _isConnected;
        setField(_isConnected, state.connected);
        DesktopTrayController::instance().updateConnectionState(state.connected);
        if (changedState && !_wintunEnabled)
            co_await _updateSystemProxy(state.connected);
    } catch (...) {
        logLine("[MainScreen] Failed to sync connection state: ", errorText(std::current_exception()));
    }
}

QCoro::Task<> MainScreenState::_applyConnectionSideEffects(bool connected)
{
    auto self = shared_from_this();
    DesktopTrayController::instance().updateConnectionState(connected);
    co_await _updateSystemProxy(connected);
}

QCoro::Task<> MainScreenState::_updateSystemProxy(bool connected)
{
    auto self = shared_from_this();
    try {
        // Going down disables the proxy whatever the settings are. Going up counts only while
        // _isConnected still holds, so a late detached call cannot enable the proxy after a
        // disconnect. Then auto on enables it, auto off without TUN disables it, and auto off with
        // TUN leaves it as it is.
        if (!connected) {
            co_await SystemProxy::disable();
        } else if (_isConnected) {
            if (_systemProxyAutoEnabled)
                co_await SystemProxy::enable();
            else if (!_wintunEnabled)
                co_await SystemProxy::disable();
        }
    } catch (...) {
        logLine("[MainScreen] Failed to update system proxy: ", errorText(std::current_exception()));
    }
    // Read again even after a failure, so that _systemProxyActive shows what the system reports
    // and not what was asked for.
    co_await _refreshSystemProxyStatus();
}

QCoro::Task<> MainScreenState::_refreshSystemProxyStatus()
{
    auto self = shared_from_this();
    // The poll, a return to the foreground and the flows may ask at the same time. A later caller
    // returns at once without waiting, so the field may not be fresh yet when its await ends.
    if (_systemProxyRefreshInFlight)
        co_return;
    _systemProxyRefreshInFlight = true;
    try {
        const bool active = co_await SystemProxy::isActive();
        setField(_systemProxyActive, active);
    } catch (...) {
        logLine("[MainScreen] Failed to read system proxy status: ", errorText(std::current_exception()));
    }
    _systemProxyRefreshInFlight = false;
}

// ---- Connect and disconnect -----------------------------------------------------

QCoro::Task<> MainScreenState::_toggleConnection(QString serverName)
{
    auto self = shared_from_this();
    // A press during a connect or a switch is ignored without a notice. Expiry is tested only on
    // the way up, so an expired account can still disconnect.
    if (_isSwitchingNode || _isConnecting)
        co_return;
    if (_isConnected) {
        co_await _disconnectVpnIfConnected(l10n(AppText::connectOperationFailed));
        co_return;
    }
    if (_appData.isExpired(_service))
        co_return;
    co_await _connectToServer(serverName);
}

QCoro::Task<bool> MainScreenState::_connectToServer(QString serverName)
{
    auto self = shared_from_this();
    if (_isConnecting || !_shown)
        co_return false;
    const bool consented = co_await ensureVpnPrivacyConsent(_hasScreen ? _screen.data() : this);
    // Another connect may have started while the consent was asked.
    if (!consented || _isConnecting || !_shown)
        co_return false;
    // Set only after the consent, so that a refusal leaves nothing to undo. From here on, node,
    // mode and connect requests are turned away.
    setField(_isConnecting, true);

    // Tells the failure handler whether the core has to be stopped. A failure in setAllowLAN(),
    // for instance, comes before the connect and needs no rollback.
    bool connectSent = false;
    bool connected = false;
    std::exception_ptr failure;
    try {
        bool ready = true;
        if (_wintunEnabled)
            ready = co_await VpnTunnel::ensureHelperService();
        if (!ready) {
            notify(QString::fromUtf8(kTunServiceNotReadyNotice));
        } else {
            // Read once, so that the marker and the core get the same port.
            const int port = SystemProxy::port();
            DesktopPrefs::syncPortMarker(port);
            co_await CoreRequest::setAllowLAN(_allowLanEnabled);
            co_await CoreRequest::connect(serverName, VpnRoutingMode::toCoreMode(_proxyMode), port);
            connectSent = true;
            const CoreConnectionState state = co_await CoreRequest::waitForConnection();
            // No exception is raised in this case, so the handler below does not run and the
            // rollback has to be done here.
            if (!state.connected) {
                co_await _rollbackFailedConnect();
            } else {
                co_await RoutingRulesStore::applySavedIfNeeded();
                if (_shown) {
                    // The fields are set before the side effects start, because
                    // _updateSystemProxy(true) does nothing to the proxy while _isConnected is
                    // false. The side effects are detached, so the result does not wait for them.
                    setField(_isConnected, true);
                    setField(_connectedServerIndex, _selectedServerIndex);
                    setField(_connectedProxyMode, std::optional<QString>(_proxyMode));
                    setField(_isConnecting, false);
                    platform::detach(_applyConnectionSideEffects(true));
                }
                saveLastServer(serverName);
                connected = true;
            }
        }
    } catch (...) {
        // C++ forbids co_await inside a catch handler, so the failure is stored and the rollback
        // runs after the block.
        failure = std::current_exception();
    }

    std::exception_ptr handlerFailure;
    if (failure) {
        try {
            if (connectSent)
                co_await _rollbackFailedConnect();
            notify(failureNotice(failure, l10n(AppText::connectOperationFailed), "[MainScreen] connect failed: "));
        } catch (...) {
            handlerFailure = std::current_exception();
        }
    }
    // Released before a failure of the handler is passed on; otherwise the state would stay locked
    // as connecting.
    setField(_isConnecting, false);
    if (handlerFailure)
        std::rethrow_exception(handlerFailure);
    co_return connected;
}

QCoro::Task<> MainScreenState::_rollbackFailedConnect()
{
    const AppTimings limits = appTimings();
    try {
        // A stop that exceeds its limit is only logged, and the wait for the disconnection still
        // follows. Errors are swallowed too, so that the caller can go on to report the original
        // failure.
        const bool stopped = co_await platform::withTimeout(CoreRequest::stop(), limits.rollbackStopLimit);
        if (!stopped)
            platform::debugLog("[MainScreen] rollback stop timed out after failed connect");
        co_await CoreRequest::waitForDisconnection(limits.rollbackDisconnectWait);
    } catch (...) {
        logLine("[MainScreen] rollback after failed connect: ", errorText(std::current_exception()));
    }
}

void MainScreenState::saveLastServer(const QString &serverName)
{
    // An empty name is not stored, in keeping with loadLastServer(), which treats an empty value
    // as none.
    if (serverName.isEmpty())
        return;
    try {
        if (const auto prefs = loadSharedPreferencesSafely())
            prefs->setString(lastConnectedServerPreferenceKey(_service).toStdString(), serverName.toStdString());
    } catch (...) {
        logLine("[MainScreen] Failed to save last connected server: ", errorText(std::current_exception()));
    }
}

QCoro::Task<bool> MainScreenState::_disconnectVpnIfConnected(QString failureText)
{
    auto self = shared_from_this();
    // The result tells whether the way is free: true when the connection went down or there was
    // none, false when another flow is busy or the stop failed. _prepareForPlanSwitch() passes it
    // on unchanged.
    if (_isConnecting && !_isConnected) {
        notify(l10n(AppText::connectingTryLater));
        co_return false;
    }
    if (_isSwitchingNode) {
        notify(l10n(AppText::switchingNodeTryLater));
        co_return false;
    }
    if (!_isConnected)
        co_return true;
    // A mode switch still waiting for its delay would have no connection to act on.
    _pendingModeSwitchTimer->cancel();
    // The same flag covers disconnecting, so connects and switches are turned away until this
    // ends.
    setField(_isConnecting, true);

    const AppTimings limits = appTimings();
    bool disconnected = false;
    std::exception_ptr failure;
    try {
        const bool stopped = co_await platform::withTimeout(CoreRequest::stop(), limits.disconnectStopLimit);
        // Raised as a CoreRequestException so that failureNotice() shows this text and not the
        // general failureText.
        if (!stopped)
            throw CoreRequestException(l10n(AppText::coreDisconnectTimedOut));
        co_await CoreRequest::waitForDisconnection(limits.disconnectWaitLimit);
        // Tested again because the awaits above gave other code time to run, dispose() included.
        if (_shown && _isConnected) {
            setField(_isConnected, false);
            co_await _applyConnectionSideEffects(false);
        }
        disconnected = true;
    } catch (...) {
        failure = std::current_exception();
    }

    std::exception_ptr handlerFailure;
    if (failure) {
        try {
            notify(failureNotice(failure, failureText, "[MainScreen] disconnect failed: "));
        } catch (...) {
            handlerFailure = std::current_exception();
        }
    }
    // Reached after a failure as well: the lock is released and the proxy restore requested even
    // if the core did not confirm the stop.
    setField(_isConnecting, false);
    // Queued after the "disable" above on the system-proxy queue.
    platform::detach(restoreDesktopSystemProxyIfNeeded());
    if (handlerFailure)
        std::rethrow_exception(handlerFailure);
    co_return disconnected;
}

QCoro::Task<bool> MainScreenState::_prepareForPlanSwitch()
{
    auto self = shared_from_this();
    co_return co_await _disconnectVpnIfConnected(l10n(AppText::disconnectFailedCannotSwitchService));
}

// ---- Node and mode switches -----------------------------------------------------

void MainScreenState::_onSelectedServerIndexChanged(int index)
{
    const size_t count = _appData.visibleServers().size();
    if (count == 0 || !indexInside(index, count) || _isConnecting || index == _selectedServerIndex || !_shown)
        return;
    setField(_selectedServerIndex, index);
    // Without a connection the selection is only a field, and the next connect uses it. Choosing
    // the connected server needs no call to the core either.
    if (!_isConnected || index == _connectedServerIndex) {
        setField(_isSwitchingNode, false);
        return;
    }
    setField(_isSwitchingNode, true);
    // A new choice is allowed while a switch is running, so each run gets a number. If server 2 is
    // chosen as run 5 and server 3 as run 6, run 5 finds the counter at 6 when it resumes and
    // leaves the fields to run 6.
    _serverSwitchGeneration += 1;
    platform::detach(_performServerSwitch(index, _serverSwitchGeneration));
}

QCoro::Task<> MainScreenState::_performServerSwitch(int index, int64_t generation)
{
    auto self = shared_from_this();
    // Only the newest run may clear the flag; an overtaken one would otherwise end the busy state
    // while its successor is still at work.
    const auto clearSwitching = [this, generation] {
        if (_shown && generation == _serverSwitchGeneration)
            setField(_isSwitchingNode, false);
    };
    const auto servers = _appData.visibleServers();
    if (!_shown || !_isConnected || _isConnecting || index == _connectedServerIndex ||
        !indexInside(index, servers.size())) {
        clearSwitching();
        co_return;
    }
    const QString name = servers[static_cast<size_t>(index)].name;
    bool switched = false;
    try {
        switched = co_await _switchToServer(name);
    } catch (...) {
        clearSwitching();
        throw;
    }
    if (!_shown || generation != _serverSwitchGeneration)
        co_return;
    if (switched) {
        setField(_connectedServerIndex, index);
        saveLastServer(name);
    } else {
        // Puts the selection back on the server in use: connected to 1 with 3 chosen, a failed
        // switch returns the selection to 1. The notice was already shown by _switchToServer().
        setField(_selectedServerIndex, _connectedServerIndex);
    }
    clearSwitching();
}

QCoro::Task<bool> MainScreenState::_switchToServer(QString serverName)
{
    auto self = shared_from_this();
    if (_isConnecting)
        co_return false;
    std::exception_ptr failure;
    try {
        const int port = SystemProxy::port();
        DesktopPrefs::syncPortMarker(port);
        // Server and mode travel in one call, which serves both kinds of switch. A mode switch
        // therefore has to set _proxyMode before it comes here.
        co_await CoreRequest::setTagAndMode(serverName, VpnRoutingMode::toCoreMode(_proxyMode), port);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return true;
    notify(failureNotice(failure, l10n(AppText::coreSwitchServerFailed), "[MainScreen] switch server failed: "));
    co_return false;
}

void MainScreenState::saveProxyMode(const QString &mode)
{
    // A failed save is only logged; the mode stays in effect for this run.
    try {
        VpnRoutingMode::save(mode);
    } catch (...) {
        logLine("[MainScreen] Failed to save proxy mode: ", errorText(std::current_exception()));
    }
}

QCoro::Task<> MainScreenState::_onProxyModeChanged(QString mode)
{
    auto self = shared_from_this();
    if (mode == _proxyMode || _isConnecting || _isSwitchingNode || !_shown)
        co_return;
    // Shown and saved at once, ahead of the core. _connectedProxyMode keeps the old mode until the
    // core has accepted the new one.
    setField(_proxyMode, mode);
    saveProxyMode(mode);
    if (!_isConnected) {
        setField(_connectedProxyMode, std::optional<QString>(mode));
        co_return;
    }
    std::weak_ptr<MainScreenState> weak = weak_from_this();
    // Restarting the timer drops the earlier wait, so two changes within the delay lead to a
    // single switch, to the second mode.
    _pendingModeSwitchTimer->start(appTimings().proxyModeSwitchDebounce, false, [weak, mode] {
        if (auto state = weak.lock(); state && state->_shown)
            platform::detach(state->_performProxyModeSwitch(mode));
    });
}

QCoro::Task<> MainScreenState::_performProxyModeSwitch(QString mode)
{
    auto self = shared_from_this();
    // Everything is tested again, as the delay left time for changes. The last test covers going
    // to another mode and back within the delay: the core already runs that mode and gets no call.
    if (!_shown || !_isConnected || _isConnecting || _isSwitchingNode || _connectedProxyMode == mode)
        co_return;
    const auto servers = _appData.visibleServers();
    if (!indexInside(_selectedServerIndex, servers.size()))
        co_return;
    // _proxyMode already holds the new choice, so the mode to return to on failure comes from
    // _connectedProxyMode.
    const QString previous = _connectedProxyMode.value_or(_proxyMode);
    setField(_isSwitchingNode, true);
    try {
        const bool switched = co_await _switchToServer(servers[static_cast<size_t>(_selectedServerIndex)].name);
        if (!_shown)
            co_return;
        if (!switched) {
            setField(_proxyMode, previous);
            saveProxyMode(previous);
        } else {
            setField(_connectedProxyMode, std::optional<QString>(mode));
            if (!_wintunEnabled)
                co_await _updateSystemProxy(true);
        }
    } catch (...) {
        setField(_isSwitchingNode, false);
        throw;
    }
    setField(_isSwitchingNode, false);
}

// ---- Settings -------------------------------------------------------------------

QCoro::Task<> MainScreenState::_onProxyPortChanged(int port)
{
    auto self = shared_from_this();
    if (port == _proxyPort)
        co_return;
    SystemProxy::clearPermissionBackoff();
    SystemProxy::setPort(port);
    // SystemProxy has taken the new port even if the state is disposed; only the field and the
    // notice are skipped then.
    if (!_shown)
        co_return;
    setField(_proxyPort, port);
    // The core is not called here. It gets the port with its next connect or switch, hence the
    // notice about reconnecting.
    if (_isConnected) {
        co_await _updateSystemProxy(true);
        notify(l10n(AppText::portUpdatedReconnect));
    }
}

QCoro::Task<> MainScreenState::_onSystemProxyAutoEnabledChanged(bool enabled)
{
    auto self = shared_from_this();
    if (enabled == _systemProxyAutoEnabled || !_shown)
        co_return;
    // Set before _updateSystemProxy() runs, which reads it to choose between enabling and
    // disabling. A failed save is only logged, so the choice still holds for this run.
    setField(_systemProxyAutoEnabled, enabled);
    try {
        DesktopPrefs::saveSystemProxyAutoEnabled(enabled);
    } catch (...) {
        logLine("[MainScreen] Failed to save system proxy setting: ", errorText(std::current_exception()));
    }
    SystemProxy::clearPermissionBackoff();
    if (_isConnected)
        co_await _updateSystemProxy(true);
    else
        co_await _refreshSystemProxyStatus();
}

QCoro::Task<> MainScreenState::_onWintunEnabledChanged(bool enabled)
{
    auto self = shared_from_this();
    if (enabled == _wintunEnabled || !_shown)
        co_return;
    // Only turning TUN on needs the helper service. The field stays unchanged until the helper is
    // ready, so a failure has nothing to undo.
    if (enabled) {
        const bool ready = co_await VpnTunnel::ensureHelperService();
        if (!ready) {
            platform::debugLog("[MainScreen] TUN helper service is not available");
            notify(QString::fromUtf8(kTunServiceNotReadyNotice));
            co_return;
        }
        if (!_shown)
            co_return;
    }
    setField(_wintunEnabled, enabled);
    try {
        if (const auto prefs = loadSharedPreferencesSafely())
            prefs->setBool(kPrefTunEnabled, enabled);
    } catch (...) {
        logLine("[MainScreen] Failed to save TUN setting: ", errorText(std::current_exception()));
    }
    DesktopPrefs::syncIsTunModeMarker(enabled);
    SystemProxy::clearPermissionBackoff();
    // With the automatic proxy off, turning TUN off disables the system proxy here, while turning
    // TUN on leaves it as it is.
    if (_isConnected)
        co_await _updateSystemProxy(true);
}

QCoro::Task<> MainScreenState::_onAllowLanEnabledChanged(bool enabled)
{
    auto self = shared_from_this();
    if (enabled == _allowLanEnabled || !_shown)
        co_return;
    setField(_allowLanEnabled, enabled);
    // Separates the two failures: if the save itself threw, there is no stored value to put back;
    // if the core refused afterwards, there is.
    bool stored = false;
    std::exception_ptr failure;
    try {
        DesktopPrefs::saveAllowLanEnabled(enabled);
        stored = true;
        if (CoreRequest::isStarted())
            co_await CoreRequest::setAllowLAN(enabled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    // The stored value goes back too, so that the next connect (which pushes the
    // stored value) agrees with what the switch shows.
    if (stored) {
        try {
            DesktopPrefs::saveAllowLanEnabled(!enabled);
        } catch (...) {
            logLine("[MainScreen] Failed to restore allow LAN setting: ", errorText(std::current_exception()));
        }
    }
    // !enabled is the former value, because the test at the top lets only a real change through.
    setField(_allowLanEnabled, !enabled);
    QString message = l10n(AppText::lanAccessFailed);
    try {
        std::rethrow_exception(failure);
    } catch (const CoreRequestException &e) {
        message = e.message();
    } catch (...) {
        logLine("[MainScreen] Failed to change allow LAN setting: ", errorText(failure));
    }
    notify(message);
}

QCoro::Task<> MainScreenState::_onAutoConnectOnLaunchChanged(bool enabled)
{
    auto self = shared_from_this();
    if (enabled == _autoConnectOnLaunch || !_shown)
        co_return;
    // The field changes last. If the login item or the save throws, the exception goes to the
    // caller and the field keeps its old value.
    co_await DesktopLaunch::setLaunchAtLoginEnabled(enabled);
    DesktopPrefs::saveAutoConnectOnLaunch(enabled);
    setField(_autoConnectOnLaunch, enabled);
}

QCoro::Task<> MainScreenState::_onTrayIconVisibleChanged(bool visible)
{
    auto self = shared_from_this();
    if (visible == _trayIconVisible || !_shown)
        co_return;
    // Same order as for the launch setting: tray, preference, then field, so a failure on the way
    // leaves the field unchanged.
    co_await DesktopTrayController::instance().setTrayIconVisible(visible);
    DesktopPrefs::saveTrayIconVisible(visible);
    setField(_trayIconVisible, visible);
}

void MainScreenState::_onRoutingRulesChanged(RoutingRules rules)
{
    setField(_routingRules, std::move(rules));
}

// ---- Account data ---------------------------------------------------------------

QCoro::Task<bool> MainScreenState::_forceRefreshAppData()
{
    auto self = shared_from_this();
    co_return co_await _refreshAppDataFromCore(true);
}

QCoro::Task<bool> MainScreenState::_refreshAppDataFromCore(bool showLoadingIndicator)
{
    auto self = shared_from_this();
    // One refresh at a time, shared by the periodic watch and the forced refresh. A second caller
    // gets false at once, which therefore does not always mean a failed request.
    if (!CoreRequest::isStarted() || _appDataRefreshInFlight)
        co_return false;
    _appDataRefreshInFlight = true;
    if (showLoadingIndicator)
        setField(_isRefreshingAppData, true);
    bool applied = false;
    try {
        const QString raw = co_await CoreRequest::getForceAppData();
        AppDataRefreshResult result = AuthService::parseAppDataRefresh(raw);
        switch (result.status) {
        case AppDataRefreshStatus::invalid:
            logLine("[MainScreen] Force app data refresh invalid: ",
                    result.message.value_or(QStringLiteral("invalid payload")));
            break;
        case AppDataRefreshStatus::unauthorized:
            logLine("[MainScreen] Force app data refresh unauthorized: ",
                    result.message.value_or(QStringLiteral("unknown")));
            // Detached, so that this refresh can finish and release its flag while the sign-out
            // goes on.
            platform::detach(logoutForExpiredSession());
            break;
        case AppDataRefreshStatus::ok:
            // A good reply without data, or one that arrives after dispose(), is not applied and
            // the result stays false.
            if (result.appData && _shown) {
                applyAppData(std::move(*result.appData));
                // Runs on its own; its outcome does not affect the value returned here.
                platform::detach(refreshAccountSession());
                applied = true;
            }
            break;
        }
    } catch (...) {
        logLine("[MainScreen] Force app data refresh failed: ", errorText(std::current_exception()));
    }
    // Reached on failure too, since the catch above swallows the exception; left set, the flag
    // would block later refreshes.
    _appDataRefreshInFlight = false;
    if (showLoadingIndicator)
        setField(_isRefreshingAppData, false);
    co_return applied;
}

void MainScreenState::applyAppData(AppData data)
{
    const auto oldServers = _appData.visibleServers();
    const auto newServers = data.visibleServers();
    int index = 0;
    if (!newServers.empty()) {
        std::optional<int> byName;
        if (indexInside(_selectedServerIndex, oldServers.size())) {
            const QString &name = oldServers[static_cast<size_t>(_selectedServerIndex)].name;
            for (size_t i = 0; i < newServers.size(); ++i) {
                if (newServers[i].name == name) {
                    byName = static_cast<int>(i);
                    break;
                }
            }
        }
        // The selection follows the server's name. If index 2 was "Oslo" and the new list has
        // "Oslo" at 0, the index becomes 0. If the name is gone, 2 stays as long as the new list
        // has at least three entries, else it falls to 0.
        if (byName)
            index = *byName;
        else if (indexInside(_selectedServerIndex, newServers.size()))
            index = _selectedServerIndex;
    }
    if (!_shown)
        return;
    // AppData has no equality: the new value always counts as a change.
    _appData = std::move(data);
    // Assigned together with the data and announced by one changed(), so that a listener does not
    // meet the new list with the old index.
    _selectedServerIndex = index;
    emit changed();
}

QCoro::Task<> MainScreenState::refreshAccountSession()
{
    try {
        const auto token = co_await loadAccountSessionToken();
        // No token, or a blank one, means there is no account session to refresh; this is not an
        // error.
        if (!token || token->trimmed().isEmpty())
            co_return;
        const AccountSessionRefreshStatus status = co_await AuthService::refreshAccountSession(*token);
        // A failed refresh keeps the token so that a later round can try again; only an
        // unauthorized answer removes it.
        if (status == AccountSessionRefreshStatus::failed) {
            platform::debugLog("[MainScreen] Account session refresh failed; will retry later");
        } else if (status == AccountSessionRefreshStatus::unauthorized) {
            co_await clearAccountSessionToken();
            platform::debugLog("[MainScreen] Account session expired; WHMCS pages require re-login");
        }
    } catch (...) {
        logLine("[MainScreen] Account session refresh failed: ", errorText(std::current_exception()));
    }
}

QCoro::Task<> MainScreenState::logoutForExpiredSession()
{
    co_await performLogout();
    // Shown after the sign-out and on the root context, because notify() drops the message if the
    // sign-out has disposed of this state.
    if (QWidget *root = rootNavigatorKey.currentContext())
        showAppSnackBarMessage(root, l10n(AppText::sessionExpired));
}

} // namespace vorn::app
