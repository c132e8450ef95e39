// The logic half of the main screen's state: the connection controller. It owns
// the UI's connection state, brings the connection up and down through the core,
// switches the node and the proxy mode of a running connection, keeps the system
// proxy in step, mirrors the desktop settings and writes them back, refreshes the
// account's data every 60 s, and connects at launch when the user asked for it.
//
// The screen (its widgets) reads the fields through the getters, redraws on
// changed() and forwards gestures to the handlers, whose names are those the
// screens bind (`_toggleConnection`, `_onProxyModeChanged`, ...).
//
// Lifetime: the state is held by std::shared_ptr (create()). Every running flow
// holds a strong reference, so the object outlives its screen while a flow is
// suspended; after every co_await a flow checks shown() and, once the screen has
// gone (dispose(), or the attached screen object destroyed), touches no field,
// emits nothing and shows no notice.
#pragma once

#include "app/app_data.h"
#include "app/routing_rules.h"
#include "app/update_service.h"
#include "platform/async/completer.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::app {

inline constexpr const char *kTunServiceNotReadyNotice = "TUN 服务未就绪，请重试或关闭 TUN 模式";

// The application's lifecycle as the main screen follows it.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class MainScreenState : public QObject, public std::enable_shared_from_this<MainScreenState> {
    Q_OBJECT
public:
    // Shows the update dialog for the result and completes when it is closed.
    using UpdateDialogPresenter = std::function<QCoro::Task<>(UpdateCheckResult)>;

    // A new state for the screen (nullptr: the state is its own notice context,
    // as in tests). Nothing runs before start().
    static std::shared_ptr<MainScreenState> create(AppData appData, MyService service, QObject *screen = nullptr);
    ~MainScreenState() override;
    MainScreenState(const MainScreenState &) = delete;
    MainScreenState &operator=(const MainScreenState &) = delete;

    // The screen appears: routing rules, the 60 s app-data poll (when the core
    // is started), then the bootstrap without waiting (proxy mode, last server,
    // desktop settings; then update check and connect at launch).
    void start();
    // The screen goes away: timers cancelled, lifecycle events dropped, the
    // system proxy restored without waiting. Running flows stop touching fields.
    void dispose();
    // Whether the screen is still attached.
    bool shown() const { return _shown; }

    // The update dialog of the screen (none: an available update is only printed).
    void setUpdateDialogPresenter(UpdateDialogPresenter presenter) { _updateDialogPresenter = std::move(presenter); }

    // Inputs.
    const MyService &service() const { return _service; }

    // Fields.
    bool isConnected() const { return _isConnected; }
    bool isConnecting() const { return _isConnecting; }
    bool isSwitchingNode() const { return _isSwitchingNode; }
    const QString &proxyMode() const { return _proxyMode; }
    int proxyPort() const { return _proxyPort; }
    bool wintunEnabled() const { return _wintunEnabled; }
    bool systemProxyAutoEnabled() const { return _systemProxyAutoEnabled; }
    bool allowLanEnabled() const { return _allowLanEnabled; }
    bool systemProxyActive() const { return _systemProxyActive; }
    bool autoConnectOnLaunch() const { return _autoConnectOnLaunch; }
    bool trayIconVisible() const { return _trayIconVisible; }
    const RoutingRules &routingRules() const { return _routingRules; }
    int selectedServerIndex() const { return _selectedServerIndex; }
    int connectedServerIndex() const { return _connectedServerIndex; }
    const std::optional<QString> &connectedProxyMode() const { return _connectedProxyMode; }
    const AppData &appData() const { return _appData; }
    bool isRefreshingAppData() const { return _isRefreshingAppData; }
    bool appDataRefreshInFlight() const { return _appDataRefreshInFlight; }
    bool systemProxyRefreshInFlight() const { return _systemProxyRefreshInFlight; }
    bool appDataWatchActive() const;
    bool systemProxyPollActive() const;
    bool pendingModeSwitchActive() const;
    int64_t serverSwitchGeneration() const { return _serverSwitchGeneration; }
    // What the home tab shows as tags.
    bool showsTunTag() const { return _wintunEnabled; }
    bool showsSystemProxyTag() const { return _systemProxyActive || _systemProxyAutoEnabled; }

    // Handlers of the screens.
    QCoro::Task<> _toggleConnection(QString serverName);
    void _onSelectedServerIndexChanged(int index);
    QCoro::Task<bool> _forceRefreshAppData();
    QCoro::Task<> _onProxyModeChanged(QString mode);
    QCoro::Task<> _onProxyPortChanged(int port);
    QCoro::Task<> _onWintunEnabledChanged(bool enabled);
    QCoro::Task<> _onSystemProxyAutoEnabledChanged(bool enabled);
    QCoro::Task<> _onAllowLanEnabledChanged(bool enabled);
    // A DesktopLaunchException reaches the caller.
    QCoro::Task<> _onAutoConnectOnLaunchChanged(bool enabled);
    QCoro::Task<> _onTrayIconVisibleChanged(bool visible);
    void _onRoutingRulesChanged(RoutingRules rules);
    // Disconnects before a service switch; answers whether the switch may go on.
    QCoro::Task<bool> _prepareForPlanSwitch();
    // The application's lifecycle (also followed by itself through Qt).
    void didChangeAppLifecycleState(AppLifecycleState state);

    // The flows the handlers run, callable on their own.
    QCoro::Task<bool> _connectToServer(QString serverName);
    QCoro::Task<bool> _disconnectVpnIfConnected(QString failureText);
    QCoro::Task<> _syncConnectionState();
    QCoro::Task<> _refreshSystemProxyStatus();
    QCoro::Task<> _updateSystemProxy(bool connected);
    QCoro::Task<bool> _refreshAppDataFromCore(bool showLoadingIndicator = false);

    // The bootstrap as start() runs it (completes when connect at launch is done).
    QCoro::Task<> bootstrapFinished() const;

signals:
    // A field changed: the screen redraws.
    void changed();

private:
    class Timer;

    MainScreenState(AppData appData, MyService service, QObject *screen);

    template <typename T> void setField(T &field, T value)
    {
        if (!_shown || field == value)
            return;
        field = std::move(value);
        emit changed();
    }
    void notify(const QString &message);

    QCoro::Task<> runBootstrap();
    QCoro::Task<> loadProxyMode();
    QCoro::Task<> loadLastServer();
    QCoro::Task<> _initializeDesktopSettings();
    QCoro::Task<> checkForUpdatesAtLaunch();
    QCoro::Task<> connectAtLaunch();
    QCoro::Task<> _rollbackFailedConnect();
    QCoro::Task<> _applyConnectionSideEffects(bool connected);
    QCoro::Task<> _performServerSwitch(int index, int64_t generation);
    QCoro::Task<bool> _switchToServer(QString serverName);
    QCoro::Task<> _performProxyModeSwitch(QString mode);
    QCoro::Task<> refreshAccountSession();
    QCoro::Task<> logoutForExpiredSession();
    void applyAppData(AppData data);
    void saveLastServer(const QString &serverName);
    void saveProxyMode(const QString &mode);
    void startSystemProxyPoll();
    void followApplicationLifecycle();
    void cancelTimers();

    MyService _service;
    QPointer<QObject> _screen;
    bool _hasScreen = false;
    bool _shown = true;
    bool _started = false;
    UpdateDialogPresenter _updateDialogPresenter;
    std::vector<QMetaObject::Connection> _lifecycleConnections;
    platform::Completer<> _bootstrapDone;

    bool _isConnected = false;
    bool _isConnecting = false;
    bool _isSwitchingNode = false;
    QString _proxyMode = QStringLiteral("rule");
    int _proxyPort = 7897;
    bool _wintunEnabled = false;
    bool _systemProxyAutoEnabled = true;
    bool _allowLanEnabled = false;
    bool _systemProxyActive = false;
    bool _autoConnectOnLaunch = false;
    bool _trayIconVisible = true;
    RoutingRules _routingRules;
    int _selectedServerIndex = 0;
    int _connectedServerIndex = 0;
    std::optional<QString> _connectedProxyMode;
    AppData _appData;
    bool _isRefreshingAppData = false;
    bool _appDataRefreshInFlight = false;
    bool _systemProxyRefreshInFlight = false;
    std::unique_ptr<Timer> _appDataWatchTimer;
    std::unique_ptr<Timer> _systemProxyPollTimer;
    std::unique_ptr<Timer> _pendingModeSwitchTimer;
    int64_t _serverSwitchGeneration = 0;
};

} // namespace vorn::app
