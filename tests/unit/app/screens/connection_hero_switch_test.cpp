// The connection switch: geometry, colours over its five states, the fully
// defined blob generator, pulse and flash, muting while hidden, taps and
// accessible names, and screenshots of every state.
#include "app/desktop_tray.h"
#include "app/kit/animation.h"
#include "app/kit/controls.h"
#include "app/kit/navigator.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/screens/connection_hero_switch.h"
#include "platform/window_control.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QPainter>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace vorn::app {
namespace {

using namespace std::chrono_literals;
using test::ScreenHarness;

TEST(HeroSwitchGeometry, TheFormulasDialWhereItFitsElseTheLargestThatDoes)
{
    // An orbit square of side e needs 0.09 e of the largest blob above it and
    // below it the status line (4 + 22) or the blob (1.09 e), whichever
    // reaches lower; the band above the space given may hold the blobs.
    const auto needed = [](double e) { return 0.09 * e + std::max(e + 26, 1.09 * e); };
    const auto fitted = [](double h) { return std::min((h - 27) / 1.09, (h - 1) / 1.18) / 1.55; };
    struct Case {
        double w, h, band, dial;
    };
    for (const Case &c : {Case{300, 500, 0, 174}, Case{1000, 1000, 0, 210}, Case{550, 420, 0, 210},
                          // The default window: 310 under the band, the blobs reaching into it.
                          Case{510, 362, 52, 179.8}, Case{150, 150, 0, fitted(150)}, Case{510, 125, 0, fitted(125)},
                          // 550 x 584 with a banner of two lines: 36 under the band.
                          Case{510, 88, 52, fitted(88)}, Case{510, 40, 0, 24}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " band " << c.band);
        const HeroSwitchGeometry g = heroSwitchGeometry(c.w, c.h, c.band);
        EXPECT_NEAR(g.dial, c.dial, 1e-9);
        EXPECT_NEAR(g.orbit, 1.55 * c.dial, 1e-9);
        EXPECT_NEAR(g.boxHeight, g.orbit + 36, 1e-9);
        if (c.dial > 24) {
            EXPECT_LE(needed(g.orbit), c.h);
            EXPECT_GE(g.boxTop, 0.09 * g.orbit);
            EXPECT_LE(g.boxTop + needed(g.orbit) - 0.09 * g.orbit, c.h);
        }
    }
    // Room to spare: the box is centred in the space under the band.
    EXPECT_NEAR(heroSwitchGeometry(1000, 1000).boxTop, std::floor((1000 - 325.5 - 36) / 2), 1e-9);
    EXPECT_NEAR(heroSwitchGeometry(1000, 1052, 52).boxTop, std::floor(52 + (1000 - 325.5 - 36) / 2), 1e-9);
    // The smallest height keeps the smallest dial whole; never less than the band.
    EXPECT_EQ(heroSwitchMinimumHeight(52), static_cast<int>(std::ceil(needed(1.55 * 24) + 1)));
    EXPECT_EQ(heroSwitchMinimumHeight(100), 100);
    EXPECT_NEAR(heroSwitchGeometry(510, heroSwitchMinimumHeight(52), 52).dial, 24, 0.5);
}

struct StateCase {
    const char *name;
    bool connected, busy, canToggle;
};
const StateCase kStates[] = {
    {"idle", false, false, true},         {"connecting", false, true, false},   {"connected", true, false, true},
    {"disconnecting", true, true, false}, {"unavailable", false, false, false},
};

TEST(PowerDialLook, ColoursAndShadowOverTheFiveStatesInBothThemes)
{
    for (const AppThemeColors *c : {&AppThemeColors::light(), &AppThemeColors::dark()}) {
        for (const StateCase &s : kStates) {
            SCOPED_TRACE(std::string(s.name) + (c->isDark() ? " dark" : " light"));
            const bool enabled = s.canToggle && !s.busy;
            const PowerDialLook look = powerDialLook(s.connected, enabled, *c);
            if (std::string(s.name) == "connected") {
                EXPECT_EQ(look.fill, c->primary);
                EXPECT_EQ(look.ring, c->secondary);
                EXPECT_EQ(look.content, c->surface);
                EXPECT_EQ(look.shadow, withOpacity(c->secondary, 0.28));
                EXPECT_DOUBLE_EQ(look.shadowOffset, 0.04);
                EXPECT_DOUBLE_EQ(look.shadowBlur, 0.18);
            } else if (std::string(s.name) == "idle") {
                EXPECT_EQ(look.fill, c->surface);
                EXPECT_EQ(look.ring, c->divider);
                EXPECT_EQ(look.content, c->primary);
                EXPECT_EQ(look.shadow, withOpacity(c->textPrimary, 0.08));
                EXPECT_DOUBLE_EQ(look.shadowOffset, 0.03);
                EXPECT_DOUBLE_EQ(look.shadowBlur, 0.12);
            } else {
                EXPECT_EQ(look.fill, withOpacity(c->textMuted, 0.22));
                EXPECT_EQ(look.ring, withOpacity(c->textMuted, 0.35));
                EXPECT_EQ(look.content, c->textMuted);
                EXPECT_EQ(look.shadow, withOpacity(c->textPrimary, 0.08));
            }
            for (int i = 0; i < 3; ++i) {
                const QColor layer = orbitLayerColor(i, s.connected, *c);
                EXPECT_EQ(layer.rgb(), (s.connected ? c->secondary : c->textPrimary).rgb());
                EXPECT_NEAR(layer.alphaF(), s.connected ? 0.10 + 0.04 * i : 0.05 + 0.025 * i, 0.003);
            }
        }
    }
}

TEST(ShapeRandom, IsSplitMix64WithItsReferenceOutput)
{
    // The published SplitMix64 sequence for seed 0: the same on every machine.
    ShapeRandom random(0);
    EXPECT_EQ(random.nextBits(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(random.nextBits(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(random.nextBits(), 0x06C45D188009454FULL);
    ShapeRandom fraction(0);
    EXPECT_DOUBLE_EQ(fraction.nextDouble(), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) / 9007199254740992.0);
}

TEST(BlobSamples, RangesAndRepeatability)
{
    for (const OrbitLayerSpec &spec : orbitLayerSpecs()) {
        for (int generation = 0; generation < 50; ++generation) {
            const BlobValues radii = sampleRadii(spec.seed, generation);
            const BlobValues angles = sampleAngles(spec.seed, generation);
            EXPECT_EQ(radii, sampleRadii(spec.seed, generation));
            EXPECT_EQ(angles, sampleAngles(spec.seed, generation));
            for (int k = 0; k < 9; ++k) {
                EXPECT_GE(radii[k], 0.62);
                EXPECT_LT(radii[k], 1.18);
                const double even = k / 9.0 * 2 * M_PI - M_PI / 2;
                EXPECT_LE(std::abs(angles[k] - even), 0.21);
            }
        }
    }
    // The radius generator is seeded with seed × 997 + generation × 131.
    ShapeRandom random(11 * 997 + 1 * 131);
    EXPECT_DOUBLE_EQ(sampleRadii(11, 1)[0], 0.62 + 0.56 * random.nextDouble());
    EXPECT_NE(sampleRadii(11, 1), sampleRadii(11, 2));
}

TEST(BlobPath, ClosedCurveThroughTheNinePoints)
{
    const BlobValues radii = sampleRadii(29, 3);
    const BlobValues angles = sampleAngles(29, 3);
    const double w = 200;
    const QPainterPath path = buildBlob(w, radii, angles);
    EXPECT_EQ(path.elementCount(), 1 + 9 * 3);
    for (int k = 0; k < 9; ++k) {
        const QPointF expected =
            QPointF(100, 100) + QPointF(std::cos(angles[k]), std::sin(angles[k])) * (0.42 * w * radii[k]);
        const QPainterPath::Element e = path.elementAt(k == 0 ? 0 : 3 * k);
        EXPECT_NEAR(e.x, expected.x(), 1e-9);
        EXPECT_NEAR(e.y, expected.y(), 1e-9);
    }
    const QPainterPath::Element last = path.elementAt(27);
    EXPECT_NEAR(last.x, path.elementAt(0).x, 1e-9);
}

// The home tab's upper part: the glow across the top, the switch below.
class SwitchPage : public QWidget {
public:
    SwitchPage()
    {
        glow = new ConnectionTopGlow(this);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 40, 0, 40);
        sw = new ConnectionHeroSwitch;
        column->addWidget(sw, 1);
    }
    void resizeEvent(QResizeEvent *) override { glow->setGeometry(0, 0, width(), 220); }
    ConnectionTopGlow *glow;
    ConnectionHeroSwitch *sw;
};

TEST(ConnectionHeroSwitch, LaysOutTheDialAndStatusInItsSpace)
{
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    page->sw->setState(false, false, true, [] {});
    ASSERT_NE(page->sw->body(), nullptr);
    const QSize area = page->sw->size();
    const HeroSwitchGeometry g = heroSwitchGeometry(area.width(), area.height());
    PowerDial *dial = page->sw->body()->dial();
    EXPECT_NEAR(dial->geometry().center().x(), area.width() / 2.0, 1.5);
    EXPECT_NEAR(page->sw->body()->layer(0)->width(), 1.18 * g.orbit, 2.0);
    EXPECT_NEAR(page->sw->body()->layer(2)->width(), 0.78 * g.orbit, 2.0);
    kit::Label *status = page->sw->body()->statusLabel();
    EXPECT_EQ(status->text(), "未连接");
    EXPECT_NEAR(status->y(), g.boxTop + g.orbit + 4, 1.0);
}

TEST(ConnectionHeroSwitch, FitsTheHeightItIsGivenWithTheStatusAndWholeBlobs)
{
    // From the demo's two-line banner at 550 × 684 (about 125 high) to a tall
    // space: the status line lies wholly inside the switch, no blob layer's
    // square reaches past it (a blob is never cut flat), and the dial keeps
    // the formula's size wherever that fits.
    for (const int areaHeight : {90, 125, 180, 260, 356, 420, 600}) {
        SCOPED_TRACE(areaHeight);
        ScreenHarness h({.size = QSize(550, areaHeight + 80), .english = true});
        auto *page = new SwitchPage;
        h.setPage(page);
        page->sw->setState(true, false, true, [] {});
        ConnectionHeroSwitchBody *body = page->sw->body();
        ASSERT_NE(body, nullptr);
        ASSERT_EQ(body->height(), areaHeight);
        const QRect inside = body->rect();
        kit::Label *status = body->statusLabel();
        EXPECT_TRUE(inside.contains(status->geometry())) << status->geometry() << " in " << inside;
        EXPECT_GE(status->height(), status->sizeHint().height());
        EXPECT_GE(status->width(), status->sizeHint().width()) << "a small dial's box is narrower than the text";
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(inside.contains(body->layer(i)->geometry())) << i << ": " << body->layer(i)->geometry();
        const double dial = body->dial()->dialRect().width();
        EXPECT_GT(dial, 0);
        const double formula = std::clamp(0.58 * areaHeight, 128.0, 210.0);
        if (0.09 * 1.55 * formula + std::max(1.55 * formula + 26, 1.09 * 1.55 * formula) + 1 <= areaHeight) {
            EXPECT_NEAR(dial, formula, 0.5);
        }
        EXPECT_NEAR(status->geometry().top(), body->layer(0)->geometry().center().y() + 1.55 * dial / 2 + 4, 1.5);
    }
}

TEST(ConnectionHeroSwitch, PulsesWhileBusyAndStopsAtRest)
{
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    page->sw->setState(false, false, true, [] {});
    kit::AnimationController &pulse = page->sw->body()->pulseController();
    EXPECT_FALSE(pulse.isAnimating());

    page->sw->setState(false, true, false, [] {});
    EXPECT_TRUE(pulse.isAnimating());
    h.advance(550ms);
    EXPECT_NEAR(pulse.value(), 0.5, 1e-9);
    // A second busy change does not restart it.
    page->sw->setState(true, true, false, [] {});
    h.advance(550ms);
    EXPECT_NEAR(pulse.value(), 1.0, 1e-9);
    h.advance(550ms);
    EXPECT_NEAR(pulse.value(), 0.5, 1e-9);

    page->sw->setState(true, false, true, [] {});
    EXPECT_FALSE(pulse.isAnimating());
    EXPECT_EQ(pulse.value(), 0);
}

TEST(ConnectionTopGlow, FadesInFlashesWhileBusyAndSettles)
{
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    ConnectionTopGlow *glow = page->glow;
    glow->setState(false, false);
    EXPECT_EQ(glow->currentOpacity(), 0);

    glow->setState(false, true); // connecting
    h.advance(320ms);
    EXPECT_TRUE(glow->flashController().isAnimating());
    const double a = glow->currentOpacity();
    h.advance(450ms);
    const double b = glow->currentOpacity();
    EXPECT_NE(a, b);
    EXPECT_GE(std::min(a, b), 0.35 - 1e-9);

    glow->setState(true, false); // connected: steady at full strength
    EXPECT_FALSE(glow->flashController().isAnimating());
    EXPECT_EQ(glow->flashController().value(), 1);
    h.advance(400ms);
    EXPECT_DOUBLE_EQ(glow->currentOpacity(), 1.0);

    glow->setState(false, false);
    h.advance(320ms);
    EXPECT_DOUBLE_EQ(glow->currentOpacity(), 0.0);
}

TEST(ConnectionHeroSwitch, TapsOnlyWhenItMayToggleAndIsIdle)
{
    ScreenHarness h({.english = true});
    auto *page = new SwitchPage;
    h.setPage(page);
    int taps = 0;
    auto onTap = [&] { ++taps; };

    page->sw->setState(false, false, true, onTap);
    PowerDial *dial = page->sw->body()->dial();
    EXPECT_EQ(dial->accessibleName(), "Connect");
    EXPECT_TRUE(dial->isEnabled());
    h.tap(dial);
    EXPECT_EQ(taps, 1);

    page->sw->setState(false, true, true, onTap); // busy
    h.tap(dial);
    page->sw->setState(false, false, false, nullptr); // no server
    h.tap(dial);
    EXPECT_FALSE(dial->isEnabled());
    EXPECT_EQ(taps, 1);

    // An expired service may still disconnect.
    page->sw->setState(true, false, true, onTap);
    EXPECT_EQ(dial->accessibleName(), "Disconnect");
    h.tap(dial);
    EXPECT_EQ(taps, 2);

    h.setEnglish(false);
    EXPECT_EQ(dial->accessibleName(), "断开连接");
    EXPECT_EQ(page->sw->body()->statusLabel()->text(), "已连接");
}

TEST(ConnectionHeroSwitch, HiddenWindowMutesTheTickersAndShowingRestartsTheLayers)
{
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    page->sw->setState(false, false, true, [] {});
    OrbitLayer *layer = page->sw->body()->layer(1);
    kit::FrameScheduler::instance().setFrameIntervalForTests(100ms);
    h.advance(3800ms); // layer 1 morphs every 3700 ms
    EXPECT_EQ(layer->generation(), 2);
    EXPECT_EQ(layer->fromRadii(), sampleRadii(29, 1));
    EXPECT_TRUE(kit::FrameScheduler::instance().framePending());

    h.shell()->hide();
    h.flush();
    EXPECT_EQ(page->sw->body(), nullptr);
    // The glow is at rest; nothing is left that asks for frames.
    h.advance(32ms);
    const uint64_t frames = kit::FrameScheduler::instance().frameCount();
    h.clock().advance(10s);
    EXPECT_EQ(kit::FrameScheduler::instance().frameCount(), frames);
    EXPECT_FALSE(kit::FrameScheduler::instance().framePending());

    h.shell()->show();
    h.flush();
    ASSERT_NE(page->sw->body(), nullptr);
    EXPECT_EQ(page->sw->body()->layer(1)->generation(), 1);
    EXPECT_EQ(page->sw->body()->layer(1)->fromRadii(), sampleRadii(29, 0));
    EXPECT_EQ(page->sw->body()->statusLabel()->text(), "未连接");
}

TEST(ConnectionHeroSwitch, MinimisedWindowGivesNoFramesAndRestoringResumesThem)
{
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    page->sw->setState(false, true, false, [] {}); // connecting: blobs, pulse and spinner
    page->glow->setState(false, true);
    kit::FrameScheduler &frames = kit::FrameScheduler::instance();
    h.advance(500ms);
    ASSERT_TRUE(frames.framePending());
    OrbitLayer *layer = page->sw->body()->layer(2);

    h.shell()->showMinimized();
    h.advance(32ms); // the frame under way finds the window minimised
    EXPECT_FALSE(frames.framePending());
    const uint64_t count = frames.frameCount();
    const double turn = layer->orbitController().value();
    h.clock().advance(3s);
    EXPECT_EQ(frames.frameCount(), count);
    EXPECT_EQ(layer->orbitController().value(), turn);
    // Minimised is not closed to the tray: the switch keeps its body.
    EXPECT_EQ(page->sw->body()->layer(2), layer);

    h.shell()->showNormal();
    EXPECT_TRUE(frames.framePending());
    h.clock().advance(200ms);
    EXPECT_GT(frames.frameCount(), count);
    EXPECT_NE(layer->orbitController().value(), turn);
    EXPECT_TRUE(page->sw->body()->pulseController().isAnimating());
}

TEST(BlobTurnLever, HowFarTheEdgeMovesPerRadianOfTurn)
{
    // A circle that turns moves no edge (the spline through nine points of
    // one is nearly round); a blob's edge moves, at most as far as its
    // farthest point.
    BlobValues even{}, round{};
    for (int k = 0; k < 9; ++k) {
        even[k] = k / 9.0 * 2 * M_PI - M_PI / 2;
        round[k] = 1.0;
    }
    const double w = 200;
    const double r = 0.42 * w;
    EXPECT_LT(blobTurnLever(buildBlob(w, round, even), QPointF(100, 100)), 0.03 * r);
    for (const OrbitLayerSpec &spec : orbitLayerSpecs()) {
        const BlobValues radii = sampleRadii(spec.seed, 1);
        const double lever = blobTurnLever(buildBlob(w, radii, sampleAngles(spec.seed, 1)), QPointF(100, 100));
        EXPECT_GT(lever, 0.3 * r) << spec.seed;
        EXPECT_LT(lever, r * *std::max_element(radii.begin(), radii.end())) << spec.seed;
    }
}

TEST(ConnectionHeroSwitch, FollowsTheTrayControllersMainWindowFlag)
{
    platform::setWindowControl(std::make_shared<platform::FakeWindowControl>());
    platform::setTrayIcon(std::make_shared<platform::FakeTrayIcon>()); // a desktop with a tray
    DesktopTrayController::resetForTesting();
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    page->sw->setState(false, false, true, [] {});
    ASSERT_NE(page->sw->body(), nullptr);

    // Closed to the tray: the controller says the window is hidden, also while
    // the window itself (here the harness's) has not gone yet.
    DesktopTrayController::instance().hideToTray();
    EXPECT_EQ(page->sw->body(), nullptr);
    h.advance(32ms); // the frame under way finds nothing to animate
    EXPECT_FALSE(kit::FrameScheduler::instance().framePending());
    DesktopTrayController::instance().showMainWindow();
    ASSERT_NE(page->sw->body(), nullptr);
    EXPECT_EQ(page->sw->body()->layer(0)->generation(), 1);

    // A tap whose action closes the window to the tray at once.
    page->sw->setState(false, false, true, [] { DesktopTrayController::instance().hideToTray(); });
    h.tap(page->sw->body()->dial());
    EXPECT_EQ(page->sw->body(), nullptr);
    h.flush();
    DesktopTrayController::resetForTesting();
    platform::setTrayIcon(nullptr);
    platform::setWindowControl(nullptr);
}

TEST(ConnectionHeroSwitch, ATapActionThatUpdatesTheSwitchAtOnceIsSafe)
{
    // The action replaces itself (and may hide the window) while it runs; run
    // under AddressSanitizer this shows any use of the replaced action.
    ScreenHarness h;
    auto *page = new SwitchPage;
    h.setPage(page);
    std::vector<std::string> seen;
    std::function<void()> tap = [&, payload = std::string(200, 'x')] {
        page->sw->setState(false, true, false, [payload2 = std::string(300, 'y')] {});
        // Reads its own capture after the switch has dropped the action.
        seen.push_back(payload);
    };
    page->sw->setState(false, false, true, tap);
    tap = nullptr;
    h.tap(page->sw->body()->dial());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string(200, 'x'));
    EXPECT_TRUE(page->sw->body()->dial()->isBusy());
}

// Where the dial's drawing ends, going left from the right along the row
// through its centre: the first pixel that differs clearly from the page.
int rightEdge(const QImage &image, int y)
{
    const QColor page = image.pixelColor(image.width() - 1, y);
    for (int x = image.width() - 1; x >= 0; --x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - page.red()) + std::abs(c.green() - page.green()) + std::abs(c.blue() - page.blue()) > 60)
            return x;
    }
    return -1;
}

TEST(PowerDial, ThePulseScalesTheWholeDial)
{
    ScreenHarness h;
    auto *page = new QWidget;
    auto *dial = new PowerDial(page);
    dial->setDiameter(200);
    dial->setGeometry(0, 0, 320, 320);
    h.setPage(page);
    // Busy: the ring, the spinner and the shadow are what shows.
    dial->setState(false, true, false);
    h.advance(300ms);
    const QColor spinnerColor = AppThemeColors::light().textMuted;
    const auto edges = [&] {
        const QImage image = dial->grab().toImage();
        // The ring's outer edge, and the spinner's size: the larger side of the
        // box around the pixels in the spinner's colour near the centre.
        QRect box;
        for (int y = 120; y < 200; ++y) {
            for (int x = 120; x < 200; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(c.red() - spinnerColor.red()) + std::abs(c.green() - spinnerColor.green()) +
                        std::abs(c.blue() - spinnerColor.blue()) <
                    30)
                    box = box.united(QRect(x, y, 1, 1));
            }
        }
        return std::pair{rightEdge(image, 160), std::max(box.width(), box.height())};
    };
    const auto [ring, spinner] = edges();
    dial->setScale(1.045);
    const auto [ringPulsed, spinnerPulsed] = edges();
    EXPECT_NEAR(ring, 160 + 100, 1);
    EXPECT_NEAR(ringPulsed - ring, 100 * 0.045, 1);
    EXPECT_NEAR(spinner, 48, 2);
    EXPECT_NEAR(spinnerPulsed - spinner, 48 * 0.045, 1);
    EXPECT_NEAR(dial->dialRect().width(), 209, 0.01);
    // The shadow grows with it: its faint rim reaches further below the dial.
    const QImage before = [&] {
        dial->setScale(1.0);
        return dial->grab().toImage();
    }();
    dial->setScale(1.045);
    const QImage after = dial->grab().toImage();
    const int below = 160 + 100 + 0.03 * 200 + 0.12 * 200 - 2;
    EXPECT_EQ(before.pixelColor(160, below + 4).rgb(), before.pixelColor(0, 319).rgb());
    EXPECT_NE(after.pixelColor(160, below + 4).rgb(), after.pixelColor(0, 319).rgb());
}

// Source-over of a colour with alpha on an opaque one.
QColor over(const QColor &top, const QColor &below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                            top.blueF() * a + below.blueF() * (1 - a));
}

void expectNear(const QColor &actual, const QColor &expected, int tolerance, const std::string &what)
{
    EXPECT_LE(std::abs(actual.red() - expected.red()), tolerance)
        << what << " " << actual.name().toStdString() << " vs " << expected.name().toStdString();
    EXPECT_LE(std::abs(actual.green() - expected.green()), tolerance) << what;
    EXPECT_LE(std::abs(actual.blue() - expected.blue()), tolerance) << what;
}

TEST(ConnectionHeroSwitch, ScreenshotsOfTheFiveStates)
{
    // One picture per state, theme and language, and one sheet of them all.
    const int cellW = 550, cellH = 480;
    QImage sheet(cellW * 5, cellH * 4, QImage::Format_ARGB32);
    sheet.fill(Qt::gray);
    QPainter painter(&sheet);
    int row = 0;
    for (bool english : {false, true}) {
        for (bool dark : {false, true}) {
            for (int i = 0; i < 5; ++i) {
                const StateCase &s = kStates[i];
                ScreenHarness h({.size = QSize(cellW, cellH), .dark = dark, .english = english});
                kit::FrameScheduler::instance().setFrameIntervalForTests(100ms);
                auto *page = new SwitchPage;
                h.setPage(page);
                page->sw->setState(s.connected, s.busy, s.canToggle, [] {});
                page->glow->setState(s.connected, s.busy);
                h.advance(400ms);
                const QString name =
                    QString("connection_switch_%1_%2_%3").arg(s.name, dark ? "dark" : "light", english ? "en" : "zh");
                h.screenshot(name);
                const QImage shot = h.grab();
                painter.drawImage(QPoint(i * cellW, row * cellH), shot);

                // What the dial's centre shows: the power icon's bar in the
                // content colour, or, while busy (a spinner's empty middle), the
                // muted disc over its shadow over what lies behind the dial.
                PowerDial *dial = page->sw->body()->dial();
                const QPoint centre = dial->mapTo(h.shell(), dial->rect().center());
                const AppThemeColors &c = dark ? AppThemeColors::dark() : AppThemeColors::light();
                const PowerDialLook look = powerDialLook(s.connected, s.canToggle && !s.busy, c);
                const std::string what = name.toStdString();
                if (!s.busy) {
                    EXPECT_EQ(shot.pixelColor(centre).rgb(), look.content.rgb()) << what;
                } else {
                    dial->hide();
                    const QColor behind = h.grab().pixelColor(centre);
                    dial->show();
                    expectNear(shot.pixelColor(centre), over(look.fill, over(look.shadow, behind)), 2, what);
                }
                EXPECT_EQ(page->sw->body()->statusLabel()->text(),
                          appL10n().text(s.connected ? AppText::statusConnected : AppText::statusNotConnected));
            }
            ++row;
        }
    }
    painter.end();
    const std::filesystem::path path = test::screenshotDir() / "connection_switch_states.png";
    ASSERT_TRUE(sheet.save(QString::fromStdString(path.string())));
}

} // namespace
} // namespace vorn::app
