// CPU time of the main window left alone with the connection switch animating
// (the blobs turning and morphing, in the idle and the connecting state), and of
// the same window minimised and hidden while connecting, each over a stretch of
// real time, as CPU seconds per second of wall time (1.0 = one core), beside the
// figure of an earlier switch. Prints figures only.
// Usage: bench_switch_idle [seconds per phase, default 10] [phase ...]
//   phases: idle connecting minimised hidden (all four, in this order, unless named)
#include "app/kit/animation.h"
#include "app/kit/icons.h"
#include "app/kit/navigator.h"
#include "app/kit/shell.h"
#include "app/screens/connection_hero_switch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vorn::app;

namespace {
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void runFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The same phases before the switch paced its frames by the pixel, stopped its
// clock while minimised and painted by rectangles: the median of five runs of
// 8 s per phase, offscreen on an 8-core machine under heavy load, taken in turn
// with runs of the paced switch (which gave 0.061, 0.078, 0 and 0 there).
constexpr double kBeforeIdle = 0.115;
constexpr double kBeforeConnecting = 0.214;
constexpr double kBeforeMinimised = 0.240;
constexpr double kBeforeHidden = 0.0;

void measure(const char *label, int seconds, double before)
{
    // The state's first frames (pictures drawn anew, a window mapped) are not counted.
    runFor(0.5);
    const uint64_t framesBefore = kit::FrameScheduler::instance().frameCount();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = wall.elapsed() / 1000.0;
    const uint64_t frames = kit::FrameScheduler::instance().frameCount() - framesBefore;
    std::printf("%-34s cpu %7.3f s over %5.1f s  cpu per wall s %6.3f (before %5.3f)  frames %6llu  (%5.1f per s)\n",
                label, cpu, elapsed, cpu / elapsed, before, static_cast<unsigned long long>(frames), frames / elapsed);
}
} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::vector<std::string> phases;
    for (int i = 2; i < argc; ++i)
        phases.emplace_back(argv[i]);
    if (phases.empty())
        phases = {"idle", "connecting", "minimised", "hidden"};
    for (const std::string &phase : phases) {
        if (phase != "idle" && phase != "connecting" && phase != "minimised" && phase != "hidden") {
            std::fprintf(stderr, "unknown phase %s (idle, connecting, minimised, hidden)\n", phase.c_str());
            return 2;
        }
    }
    kit::installFonts();

    kit::WindowShell shell;
    shell.setFixedSize(550, 800);
    auto *page = new QWidget;
    auto *glow = new ConnectionTopGlow(page);
    glow->setGeometry(0, 0, 550, 220);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 40, 0, 200);
    auto *sw = new ConnectionHeroSwitch;
    column->addWidget(sw, 1);
    shell.navigator()->pushPage(page);
    shell.show();

    std::printf("window 550 x 800, %s platform, %d s per phase\n", qPrintable(QGuiApplication::platformName()),
                seconds);
    const auto connecting = [&](bool busy) {
        sw->setState(false, busy, !busy, [] {});
        glow->setState(false, busy);
    };
    for (const std::string &phase : phases) {
        if (phase == "idle") {
            shell.showNormal();
            connecting(false);
            measure("shown, idle (blobs animating)", seconds, kBeforeIdle);
        } else if (phase == "connecting") {
            shell.showNormal();
            connecting(true);
            measure("shown, connecting (pulse, flash)", seconds, kBeforeConnecting);
        } else if (phase == "minimised") {
            connecting(true);
            shell.showMinimized();
            measure("minimised, connecting", seconds, kBeforeMinimised);
        } else {
            connecting(true);
            shell.hide();
            measure("hidden, connecting", seconds, kBeforeHidden);
        }
    }
    return 0;
}
