/*
 * Turns a bare QMainWindow into the fixed-size host window and connects it to the native channels.
 * awakeFromNib has to run after construction, because engineView() is null until then. It builds
 * the view, publishes it to the plug-in layer, registers the channels and ends with the sizing
 * step. Placement works on WindowRect values: Qt rectangles are converted on the way in, and a
 * move is converted back to a content rectangle before it is applied.
 */
#include "macos/Runner/main_flutter_window.h"

#include "macos/Runner/core_request_channel.h"
#include "macos/Runner/desktop_channels.h"
#include "macos/Runner/system_proxy_bridge.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "platform/bundle.h"
#include "platform/channels/plugin_registry.h"
#include "platform/host_window.h"

#include <QGuiApplication>
#include <QScreen>

namespace vorn::host {
namespace {

constexpr const char *kWindowControlPlugin = "WindowControlPlugin";

QColor backgroundColor()
{
    const auto &c = WindowGeometry::background;
    // fromRgbF reads the components as red, green, blue, alpha, each a fraction from 0 to 1, so
    // the array has to keep that order.
    return QColor::fromRgbF(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]),
                            static_cast<float>(c[3]));
}

void applyBackground(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, backgroundColor());
    widget->setPalette(palette);
    // Without this a plain child widget such as the engine view would not paint its palette
    // colour.
    widget->setAutoFillBackground(true);
}

WindowRect toRect(const QRect &rect)
{
    return {static_cast<double>(rect.x()), static_cast<double>(rect.y()), static_cast<double>(rect.width()),
            static_cast<double>(rect.height())};
}

} // namespace

MainFlutterWindow::MainFlutterWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName("MainFlutterWindow");
}

void MainFlutterWindow::awakeFromNib(platform::PluginRegistry &registry, ShellApplication &application)
{
    // Set before registerGeneratedPlugins runs, which reads engineView() and would otherwise
    // publish null. setCentralWidget below takes ownership, so the window deletes the view.
    _engineView = new QWidget;
    _engineView->setObjectName("engineView");
    applyBackground(this);
    applyBackground(_engineView);
    // Taking the view as content must not resize the window.
    const QRect frame = geometry();
    setCentralWidget(_engineView);
    setGeometry(frame);
    // Not restorable: the window's state is never saved or restored between runs.
    registerGeneratedPlugins(registry, *this);
    registerHostChannels(registry.messenger(), application);
    applyFixedWindowConstraints();
}

void MainFlutterWindow::applyFixedWindowConstraints()
{
    // Changing a window flag hides a window that is already visible, so this belongs before
    // makeKeyAndOrderFront shows it.
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setWindowFlag(Qt::WindowFullscreenButtonHint, false);
    // Placed first so that screen() below names the display whose height limits the content.
    ensureFrameOnVisibleScreen();
    QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
    const double height =
        fixedContentHeight(target ? std::optional<double>(target->availableGeometry().height()) : std::nullopt);
    const QSize size(static_cast<int>(WindowGeometry::contentWidth), static_cast<int>(height));
    resize(size);
    // Equal minimum and maximum sizes are what stop the user from resizing; the flags above only
    // deal with the title bar buttons.
    setMinimumSize(size);
    setMaximumSize(size);
    // The new size can push an edge off the screen again, so the placement is checked a second
    // time.
    ensureFrameOnVisibleScreen();
    applyVersionedTitle(this);
}

void MainFlutterWindow::ensureFrameOnVisibleScreen()
{
    const auto screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    ScreenLayout layout;
    // The two indexes point into visibleFrames, so a frame is added for each screen, in the same
    // order as the list.
    for (qsizetype i = 0; i < screens.size(); ++i) {
        layout.visibleFrames.push_back(toRect(screens[i]->availableGeometry()));
        if (screens[i] == screen())
            layout.windowScreen = static_cast<size_t>(i);
        if (screens[i] == QGuiApplication::primaryScreen())
            layout.mainScreen = static_cast<size_t>(i);
    }
    const auto moved = frameOnVisibleScreen(toRect(frameGeometry()), layout);
    if (!moved)
        return;
    // The frame includes the decorations; the geometry is the content inside them.
    const QMargins margins(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                           frameGeometry().right() - geometry().right(),
                           frameGeometry().bottom() - geometry().bottom());
    const QRect frame(static_cast<int>(moved->x), static_cast<int>(moved->y), static_cast<int>(moved->width),
                      static_cast<int>(moved->height));
    // setGeometry expects the content area, so the decorations come off first. With a top margin
    // of 28 and no others, a frame at (0, 0) of 550 by 828 becomes content at (0, 28) of 550 by
    // 800.
    setGeometry(frame.marginsRemoved(margins));
}

void MainFlutterWindow::makeKeyAndOrderFront()
{
    // Comes first because a hidden window cannot be activated.
    show();
    raise();
    activateWindow();
}

void MainFlutterWindow::orderFront()
{
    // Changes the stacking order only: a hidden window stays hidden, and keyboard focus is not
    // requested.
    raise();
}

void MainFlutterWindow::setTitle(const std::string &title)
{
    setWindowTitle(QString::fromStdString(title));
}

void MainFlutterWindow::applyVersionedTitle(ShellWindow *window)
{
    if (!window)
        return;
    window->setTitle(versionedTitle(nullptr, platform::Bundle::main().infoDictionary()));
}

void registerGeneratedPlugins(platform::PluginRegistry &registry, MainFlutterWindow &window)
{
    // The one native part that does anything here: window control, which works on
    // this window and its engine view. The other platform layers (version
    // information, preferences, tray, URL opening) are reached directly and need
    // no registration.
    registry.registrarForPlugin(kWindowControlPlugin);
    platform::setHostMainWindow(&window, window.engineView());
}

void registerHostChannels(platform::BinaryMessenger &messenger, ShellApplication &application)
{
    CoreRequestChannel::registerWith(messenger);
    registerSystemProxyChannel(messenger);
    DesktopLifecycleChannel::registerWith(messenger, application);
    DesktopLaunchChannel::registerWith(messenger);
    VpnTunnelChannel::registerWith(messenger);
}

} // namespace vorn::host
