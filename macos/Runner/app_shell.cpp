#include "macos/Runner/app_shell.h"

#include "macos/Runner/app_delegate.h"
#include "macos/Runner/desktop_channels.h"
#include "macos/Runner/main_flutter_window.h"
#include "macos/Runner/system_proxy_bridge.h"
#include "macos/Runner/text_input_spell_check_disabler.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/plugin_registry.h"
#include "platform/debug_log.h"

#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::host {
namespace {

// The signal handler's end of the pipe that brings signals into the event loop.
int signalPipe[2] = {-1, -1};
constexpr int kRoutedSignals[] = {SIGTERM, SIGINT, SIGHUP};

void forwardSignal(int number)
{
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
    errno = saved;
}

// Whether the event loop runs the application: from the UI code's entry to the
// loop's orderly end (QCoreApplication::exit from the UI code's exit).
std::atomic<bool> insideEventLoop{false};

// A platform plugin that loses its display connection ends the process with
// exit() from inside the event loop (Qt's xcb plugin: "The X11 connection
// broke"), so the UI code's orderly exit never runs. Any end of the process
// while the loop still runs is such an end: the restore at termination then runs
// here, synchronously, before the process goes, so that no service keeps
// pointing at a local proxy that is about to disappear.
void restoreOnExitInsideEventLoop()
{
    if (!insideEventLoop.exchange(false))
        return;
    platform::debugLog("[vornapp] the process ends inside its event loop (its display is gone?): restoring the "
                       "system proxy first");
    restoreSystemProxyAtTerminationNow();
}

// Registered once, after the system-proxy manager's state exists (the launch
// clean-up made it), so that the handler runs before that state is destroyed.
void guardExitInsideEventLoop()
{
    static const bool registered = std::atexit(restoreOnExitInsideEventLoop) == 0;
    if (!registered)
        platform::debugLog("[vornapp] no exit handler: an end inside the event loop leaves the system proxy as it is");
    insideEventLoop = true;
}

// A window of the application other than the main window.
class QtOtherWindow final : public ShellWindow {
public:
    explicit QtOtherWindow(QWidget *widget) : _widget(widget) {}
    bool isMainWindow() const override { return false; }
    void ensureFrameOnVisibleScreen() override {}
    bool isVisible() const override { return _widget && _widget->isVisible(); }
    bool isMiniaturized() const override { return _widget && _widget->isMinimized(); }
    void makeKeyAndOrderFront() override
    {
        if (_widget) {
            _widget->show();
            _widget->raise();
            _widget->activateWindow();
        }
    }
    void orderFront() override
    {
        if (_widget)
            _widget->raise();
    }
    void setTitle(const std::string &title) override
    {
        if (_widget)
            _widget->setWindowTitle(QString::fromStdString(title));
    }

private:
    QPointer<QWidget> _widget;
};

} // namespace

void QtShellApplication::setMainWindow(MainFlutterWindow *window)
{
    _mainWindow = window;
}

std::vector<ShellWindow *> QtShellApplication::windows()
{
    _otherWindows.clear();
    std::vector<ShellWindow *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (!widget->isWindow())
            continue;
        if (auto *main = qobject_cast<MainFlutterWindow *>(widget)) {
            windows.push_back(main);
        } else if (widget->isVisible()) {
            _otherWindows.push_back(std::make_unique<QtOtherWindow>(widget));
            windows.push_back(_otherWindows.back().get());
        }
    }
    return windows;
}

ShellWindow *QtShellApplication::mainWindow()
{
    return _mainWindow.data();
}

void QtShellApplication::activateIgnoringOtherApps()
{
    if (_mainWindow && _mainWindow->QMainWindow::isVisible())
        _mainWindow->activateWindow();
}

void QtShellApplication::setActivationPolicy(ActivationPolicy policy)
{
    // This desktop has no Dock: the policy is kept for the UI code's requests,
    // and the window stays in the task switcher either way.
    _policy = policy;
    platform::debugLog(std::string("[vornapp] activation policy: ") +
                       (policy == ActivationPolicy::regular ? "regular" : "accessory"));
}

void QtShellApplication::observeScreenParameters(std::function<void()> onChange)
{
    for (const auto &connection : _screenConnections)
        QObject::disconnect(connection);
    _screenConnections.clear();
    if (!onChange || !qApp)
        return;
    auto changed = [onChange] { onChange(); };
    auto *application = static_cast<QGuiApplication *>(QCoreApplication::instance());
    _screenConnections.push_back(QObject::connect(application, &QGuiApplication::screenAdded, changed));
    _screenConnections.push_back(QObject::connect(application, &QGuiApplication::screenRemoved, changed));
    _screenConnections.push_back(QObject::connect(application, &QGuiApplication::primaryScreenChanged, changed));
    for (QScreen *screen : QGuiApplication::screens())
        _screenConnections.push_back(QObject::connect(screen, &QScreen::availableGeometryChanged, changed));
}

TerminationRouter::TerminationRouter(std::function<void()> onTerminationRequest, QWidget *shortcutWindow)
    : _onTerminationRequest(std::move(onTerminationRequest))
{
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        platform::debugLog("[vornapp] no signal pipe: termination signals end the process");
    if (signalPipe[0] >= 0) {
        for (const int end : signalPipe)
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        _notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, &TerminationRouter::readSignal);
        struct sigaction action = {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int number : kRoutedSignals)
            ::sigaction(number, &action, nullptr);
    }
    QCoreApplication::instance()->installEventFilter(this);
    if (shortcutWindow) {
        auto *quit = new QAction(shortcutWindow);
        quit->setShortcut(QKeySequence::Quit);
        quit->setShortcutContext(Qt::ApplicationShortcut);
        connect(quit, &QAction::triggered, this, [this] { _onTerminationRequest(); });
        shortcutWindow->addAction(quit);
    }
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (manager.allowsInteraction())
                manager.cancel();
            _onTerminationRequest();
        });
    }
}

TerminationRouter::~TerminationRouter()
{
    for (const int number : kRoutedSignals)
        ::signal(number, SIG_DFL);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

bool TerminationRouter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        event->ignore();
        _onTerminationRequest();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TerminationRouter::readSignal()
{
    char byte = 0;
    while (::read(signalPipe[1], &byte, 1) == 1) {
        platform::debugLog("[vornapp] termination signal " + std::to_string(static_cast<int>(byte)) +
                           " handed to the UI code");
        _onTerminationRequest();
    }
}

int runApplication(int argc, char **argv, const UiEntry &uiEntry)
{
    QApplication::setQuitOnLastWindowClosed(false);
    QtShellApplication application;
    QPointer<MainFlutterWindow> window = new MainFlutterWindow;
    // The interface description's frame: the fixed width, centred on the main screen.
    // As the window server does with a new window, its top never goes above the
    // visible area, so that on a low screen the title bar stays within reach.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        QRect frame = QRect(0, 0, 550, 800).translated(available.center() - QPoint(275, 400));
        if (frame.top() < available.top())
            frame.moveTop(available.top());
        window->setGeometry(frame);
    }
    application.setMainWindow(window);

    AppDelegateEnvironment environment;
    environment.clearSystemProxyOnLaunch = clearSystemProxyOnLaunchAsync;
    environment.restoreSystemProxyIfNeeded = restoreSystemProxyIfNeededAsync;
    environment.installSpellCheckDisabler = [] { TextInputSpellCheckDisabler::shared(); };
    environment.applyVersionedTitle = MainFlutterWindow::applyVersionedTitle;
    environment.requestQuit = DesktopLifecycleChannel::requestQuit;
    AppDelegate delegate(application, environment);

    platform::PluginRegistry registry(platform::hostMessenger());
    window->awakeFromNib(registry, application);
    delegate.applicationWillFinishLaunching();
    window->show();
    delegate.applicationDidFinishLaunching();

    TerminationRouter router([&delegate] { delegate.applicationShouldTerminate(); }, window);
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &router, [&delegate](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            delegate.applicationDidBecomeActive();
    });

    bool loopRan = false;
    QTimer::singleShot(0, &router, [&loopRan] { loopRan = true; });
    guardExitInsideEventLoop();
    int code = uiEntry(argc, argv);
    if (!loopRan)
        code = QApplication::exec();
    insideEventLoop = false;
    delete window.data();
    return code;
}

} // namespace vorn::host
