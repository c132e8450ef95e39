// The program a user starts, as a user drives it: the built vornapp, outside the
// test environment (VORN_TEST unset), on a virtual display (Xvfb) with its real
// window, against the demo service and the simulated Mac, driven by synthetic
// mouse and keyboard input (xdotool). It signs in with the demo account, picks
// the service, connects in system-proxy mode and disconnects again. Each step
// is checked by the state it leaves (the simulated Mac's proxy settings, the
// demo node's traffic) and by probes of the window's pixels, and writes a
// screenshot (xwd, decoded here) to the build tree.
#include "app/desktop_prefs.h"
#include "app/safe_shared_preferences.h"
#include "app/screens/app_theme.h"
#include "platform/process_runner.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/async_helpers.h"
#include "tests/support/loopback.h"
#include "tests/support/screen_harness.h"
#include "tests/support/sim_mac.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_window.h"

#include <QImage>
#include <QProcess>
#include <QtEndian>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <stdexcept>

using namespace vorn::app;
using namespace std::chrono_literals;
using vorn::test::processEventsUntil;

namespace {

// The window's fixed size and the places the user clicks in it (the sign-in
// page's fields and button, the service sheet's confirm button, the node
// sheet's connect button).
constexpr QSize kWindow{550, 800};
constexpr QPoint kEmailField{275, 527};
constexpr QPoint kSignInButton{275, 689};
constexpr QPoint kConfirmButton{275, 765};
constexpr QPoint kConnectButton{444, 682};

bool haveTool(const char *name)
{
    return vorn::platform::runProcess("sh", {"-c", std::string("command -v ") + name}).exitStatus == 0;
}

// An X window dump (ZPixmap, 24 or 32 bits per pixel) as an image.
QImage decodeXwd(const QByteArray &data)
{
    if (data.size() < 100)
        return {};
    const auto word = [&](int index) { return qFromBigEndian<quint32>(data.constData() + index * 4); };
    const quint32 headerSize = word(0), width = word(4), height = word(5), byteOrder = word(7);
    const quint32 bitsPerPixel = word(11), bytesPerLine = word(12), colours = word(19);
    const qsizetype offset = headerSize + colours * 12;
    if (bitsPerPixel != 24 && bitsPerPixel != 32)
        return {};
    if (data.size() < offset + qsizetype(bytesPerLine) * height)
        return {};
    const int step = static_cast<int>(bitsPerPixel / 8);
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const uchar *>(data.constData() + offset + y * bytesPerLine);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(static_cast<int>(y)));
        for (quint32 x = 0; x < width; ++x) {
            const uchar *p = line + x * step;
            out[x] =
                byteOrder == 0 ? qRgb(p[2], p[1], p[0]) : (step == 4 ? qRgb(p[1], p[2], p[3]) : qRgb(p[0], p[1], p[2]));
        }
    }
    return image;
}

struct VornappOnXvfb : ::testing::Test {
    vorn::test::SimMac sim;
    vorn::test::ScopedEnv home{"HOME", (sim.root() / "Users/me").string()};
    // The single-instance lock lives under the temporary folder: one of its own.
    vorn::test::ScopedEnv tmp{"TMPDIR", (sim.root() / "private/tmp").string()};
    vorn::test::TempDir dir{"vorn xvfb e2e"};
    std::unique_ptr<vorn::test::ServiceProcess> service;
    std::unique_ptr<vorn::test::VirtualDisplay> xvfb;
    QProcess app;
    QString display;
    QPoint origin;
    QSize shownSize;
    uint32_t windowId = 0;
    int step = 0;
    int port = 0;

    ~VornappOnXvfb() override
    {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(10000)) {
                app.kill();
                app.waitForFinished(5000);
            }
        }
        xvfb.reset();
        resetSharedPreferencesForTesting();
    }

    bool startDisplay(const QString &screen = "1280x900x24")
    {
        try {
            xvfb = std::make_unique<vorn::test::VirtualDisplay>(screen.toStdString());
        } catch (const std::runtime_error &) {
            return false;
        }
        display = QString::fromStdString(xvfb->name());
        return true;
    }

    vorn::platform::ProcessResult x(const std::string &tool, const std::vector<std::string> &args)
    {
        vorn::platform::ProcessOptions options;
        options.environment = {{"DISPLAY", display.toStdString()}};
        return vorn::platform::runProcess(tool, args, options);
    }

    bool startApp()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("VORN_TEST");
        env.remove("QT_QPA_PLATFORM");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("DISPLAY", display);
        env.insert("VORN_API_BASE", QString::fromStdString(service->baseUrl()));
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(QString::fromStdString((vorn::test::bundleDir() / "Contents/MacOS/vornapp").string()), {});
        if (!app.waitForStarted(10000))
            return false;
        return findWindow();
    }

    // The main window, by its caption: its id, place and size.
    bool findWindow()
    {
        const bool found = processEventsUntil([&] {
            return x("xdotool", {"search", "--onlyvisible", "--name", "v[0-9]"}).exitStatus == 0;
        });
        if (!found)
            return false;
        const auto id = x("xdotool", {"search", "--onlyvisible", "--name", "v[0-9]"}).output;
        windowId = static_cast<uint32_t>(std::stoul(id.substr(0, id.find('\n'))));
        const auto geometry = x("xdotool", {"getwindowgeometry", "--shell", id.substr(0, id.find('\n'))}).output;
        int wx = -1, wy = -1;
        for (const QString &line : QString::fromStdString(geometry).split('\n')) {
            if (line.startsWith("X="))
                wx = line.mid(2).toInt();
            if (line.startsWith("Y="))
                wy = line.mid(2).toInt();
            if (line.startsWith("WIDTH="))
                shownSize.setWidth(line.mid(6).toInt());
            if (line.startsWith("HEIGHT="))
                shownSize.setHeight(line.mid(7).toInt());
        }
        origin = {wx, wy};
        return true;
    }

    QImage window()
    {
        QProcess dump;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        dump.setProcessEnvironment(env);
        dump.start("xwd", {"-root", "-silent"});
        dump.waitForFinished(20000);
        return decodeXwd(dump.readAllStandardOutput()).copy(QRect(origin, kWindow));
    }

    QImage shot(const QString &name)
    {
        const QImage image = window();
        image.save(
            QString::fromStdString((vorn::test::screenshotDir() /
                                    QString::asprintf("xvfb_%02d_%s.png", ++step, qPrintable(name)).toStdString())
                                       .string()));
        return image;
    }

    void click(QPoint at)
    {
        const QPoint screen = origin + at;
        x("xdotool", {"mousemove", std::to_string(screen.x()), std::to_string(screen.y()), "click", "1"});
    }
    void type(const std::string &text) { x("xdotool", {"type", "--delay", "15", text}); }
    void key(const std::string &name) { x("xdotool", {"key", name}); }

    // Waits until the window's pixel at the point has one of the colours.
    bool waitForPixel(QPoint at, std::initializer_list<QColor> colours,
                      std::chrono::milliseconds limit = vorn::test::kStateDeadline)
    {
        return processEventsUntil(
            [&] {
                const QColor shown = window().pixelColor(at);
                for (const QColor &colour : colours)
                    if (shown.rgb() == colour.rgb())
                        return true;
                return false;
            },
            limit);
    }

    bool proxySet()
    {
        const auto proxies = sim.proxies("Wi-Fi");
        return proxies.value("HTTPEnable", 0) == 1 && proxies.value("HTTPProxy", "") == "127.0.0.1" &&
               proxies.value("HTTPPort", 0) == port;
    }

    const QColor primary[2] = {AppThemeColors::light().primary, AppThemeColors::dark().primary};
    const QColor surface[2] = {AppThemeColors::light().surface, AppThemeColors::dark().surface};

    // Starts the demo service, the display and vornapp, signs in with the
    // demo account, takes its first service and connects in system-proxy mode
    // with the node sheet's button; screenshots along the way when asked.
    void signInAndConnect(bool shots)
    {
        for (const char *tool : {"Xvfb", "xdotool", "xwd"})
            ASSERT_TRUE(haveTool(tool)) << tool << " is missing: scripts/setup installs it";
        service = std::make_unique<vorn::test::ServiceProcess>(dir / "service",
                                                               std::vector<std::string>{"--create-demo-account"});
        ASSERT_TRUE(service->started());
        // A port of its own, stored where vornapp reads it.
        port = vorn::test::freeLoopbackPort();
        DesktopPrefs::saveProxyPort(port);
        ASSERT_TRUE(startDisplay());
        ASSERT_TRUE(startApp()) << app.readAll().toStdString();
        ASSERT_GE(origin.x(), 0);
        ASSERT_GE(origin.y(), 0);

        // The sign-in page: its button in the primary colour.
        ASSERT_TRUE(waitForPixel(kSignInButton + QPoint(-120, 0), {primary[0], primary[1]}));
        if (shots)
            shot("signin");
        click(kEmailField);
        type(service->demoEmail());
        key("Return"); // on to the password
        type(service->demoPassword());
        key("Return"); // signs in
        // The demo account has several services: the service sheet's confirm button.
        ASSERT_TRUE(waitForPixel(kConfirmButton + QPoint(-150, 0), {primary[0], primary[1]}))
            << app.readAll().toStdString();
        if (shots)
            shot("services");
        click(kConfirmButton);

        // The main screen: the node sheet's connect button, filled while not connected.
        ASSERT_TRUE(waitForPixel(kConnectButton + QPoint(-40, 0), {primary[0], primary[1]}));
        if (shots)
            shot("main");
        EXPECT_FALSE(proxySet());
        click(kConnectButton);
        ASSERT_TRUE(processEventsUntil([&] { return proxySet(); })) << app.readAll().toStdString();
    }
};

TEST_F(VornappOnXvfb, SignInConnectAndDisconnectWithSyntheticInput)
{
    signInAndConnect(true);
    if (HasFatalFailure())
        return;
    // Connected: the button turns into the outlined "Disconnect".
    EXPECT_TRUE(waitForPixel(kConnectButton + QPoint(-40, 0), {surface[0], surface[1]}));
    shot("connected");

    // Traffic through the local proxy reaches the demo node.
    vorn::test::PageServer page;
    const auto fetched = vorn::platform::runProcess(
        "curl", {"-s", "--max-time", "10", "--proxy", "socks5h://127.0.0.1:" + std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(page.port()) + "/page"});
    EXPECT_EQ(fetched.output, vorn::test::PageServer::kPageText);

    click(kConnectButton);
    EXPECT_TRUE(processEventsUntil([&] { return sim.proxies("Wi-Fi").value("HTTPEnable", 0) == 0; }));
    EXPECT_TRUE(waitForPixel(kConnectButton + QPoint(-40, 0), {primary[0], primary[1]}));
    shot("disconnected");

    // Connected again, the window's close button (as a window manager sends it):
    // a bare X server has no tray, so the close ends the app the orderly way.
    click(kConnectButton);
    ASSERT_TRUE(processEventsUntil([&] { return proxySet(); })) << app.readAll().toStdString();
    ASSERT_TRUE(vorn::test::requestWindowClose(display.toStdString(), windowId));
    ASSERT_TRUE(processEventsUntil([&] { return app.state() == QProcess::NotRunning; }))
        << "the window was closed and the app still runs";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(sim.proxies("Wi-Fi").value("HTTPEnable", 0), 0) << "the proxy was put back";
    EXPECT_FALSE(sim.anyLocalProxyOn(port));
}

// The display server goes away under the connected app: Qt's X11 plugin ends
// the process at once (exit status 1), without the orderly exit; the system
// proxy is put back all the same before the process is gone.
TEST_F(VornappOnXvfb, TheDisplayGoingAwayWhileConnectedStillPutsTheProxyBack)
{
    signInAndConnect(false);
    if (HasFatalFailure())
        return;
    xvfb->kill();
    ASSERT_TRUE(processEventsUntil([&] { return app.state() == QProcess::NotRunning; }))
        << "the display is gone and the app still runs";
    const std::string output = app.readAll().toStdString();
    EXPECT_NE(output.find("The X11 connection broke"), std::string::npos) << output;
    EXPECT_FALSE(sim.anyLocalProxyOn(port)) << "the proxy was put back\n" << output;
    EXPECT_EQ(sim.proxies("Wi-Fi").value("HTTPEnable", 0), 0);
}

} // namespace

// A screen lower than the window: the fixed window is 684 high and wholly on the
// screen, its top (where the title bar goes) not above the screen's top.
TEST_F(VornappOnXvfb, OnALowScreenTheWholeWindowIsVisible)
{
    for (const char *tool : {"Xvfb", "xdotool"})
        ASSERT_TRUE(haveTool(tool)) << tool << " is missing: scripts/setup installs it";
    service = std::make_unique<vorn::test::ServiceProcess>(dir / "service",
                                                           std::vector<std::string>{"--create-demo-account"});
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(startDisplay("1280x700x24"));
    ASSERT_TRUE(startApp()) << app.readAll().toStdString();
    // The height follows the screen once the window has taken it.
    ASSERT_TRUE(processEventsUntil([&] { return findWindow() && shownSize.height() == 684; }))
        << "shown " << shownSize.width() << " x " << shownSize.height();
    EXPECT_EQ(shownSize.width(), 550);
    EXPECT_GE(origin.y(), 0);
    EXPECT_LE(origin.y() + shownSize.height(), 700);
}
