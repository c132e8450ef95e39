// Time from the main screen's `_toggleConnection` to "connected" and, from the
// next toggle, to "disconnected", against the stand-in core loaded from the
// built bundle through the real core channel, with one SOCKS5 node and a small
// account API on loopback. The system-proxy channel answers at once without
// touching the machine. Prints figures only (medians of the runs).
// Usage: bench_connection_toggle [runs, default 15]
#include "app/app_timings.h"
#include "app/core_request.h"
#include "app/main_screen_state.h"
#include "app/safe_shared_preferences.h"
#include "macos/Runner/core_request_channel.h"
#include "platform/async/task.h"
#include "platform/channels/binary_messenger.h"
#include "platform/debug_log.h"
#include "service/socks5_server.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_channel.h"

#include <QApplication>
#include <QElapsedTimer>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

using namespace vorn::app;

namespace {

// Runs the event loop until the condition holds or the limit passes, then tests it once more, so a
// change in the last pass still counts. processEvents does not block when nothing is pending, so
// this polls without sleeping. A condition that is never true makes a pause of limitMs in which
// events are still served.
template <typename Condition> bool spin(Condition condition, int limitMs = 40000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return condition();
}

// Lets plain code wait for a task by driving the event loop until a helper coroutine has stored
// the answer. Completion is seen as a filled optional, so T cannot be void; callers wrap a void
// task in one that returns true.
template <typename T> T await(QCoro::Task<T> task)
{
    std::optional<T> result;
    // Takes everything as parameters, which the coroutine frame keeps across suspensions; captures
    // would be lost with this temporary lambda.
    [](QCoro::Task<T> inner, std::optional<T> &out) -> QCoro::Task<> {
        out = co_await std::move(inner);
    }(std::move(task), result);
    spin([&] { return result.has_value(); });
    if (!result)
        throw std::runtime_error("the operation did not finish");
    return *result;
}

// Sorts a copy, so the caller's values keep their run order. Needs at least one value: 3, 1, 2
// gives 2, and 4, 1, 2, 3 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char *label, const std::vector<double> &values)
{
    std::printf("  %-28s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", label, median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication is made, which reads it to choose the platform plugin; a value
    // set by the user stays.
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Text that is no number reads as 0 and is raised to 1, so the statistics have at least one
    // value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    // A private home and simulated root: preferences and marker files stay here.
    const auto scratch = std::filesystem::temp_directory_path() / ("vorn toggle bench " + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch / "home");
    std::filesystem::create_directories(scratch / "runtime");
    std::filesystem::permissions(scratch / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    setenv("HOME", (scratch / "home").c_str(), 1);
    setenv("VORN_SIM_ROOT", scratch.c_str(), 1);
    setenv("VORN_TEST", "1", 1);
    QApplication application(argc, argv);
    vorn::platform::setDebugSink([](std::string_view) {});

    vorn::service::Socks5Server node;
    if (!node.start()) {
        std::fprintf(stderr, "the node cannot start\n");
        return 1;
    }
    vorn::test::LoopbackHttpServer api;
    nlohmann::json appData{
        {"user", {{"id", 1}, {"uuid", "bench"}, {"expired_at", nullptr}}},
        {"servers", {{{"id", 1}, {"name", "bench"}, {"show", 1}, {"host", "127.0.0.1"}, {"port", node.port()}}}}};
    api.server().Get("/v1/app/data", [&](const httplib::Request &, httplib::Response &response) {
        response.set_content(appData.dump(), "application/json");
    });
    api.start();
    setenv("VORN_API_BASE", api.baseUrl().c_str(), 1);

    vorn::host::CoreRequestChannel::registerWith(vorn::platform::hostMessenger());
    vorn::platform::ScriptedChannel systemProxy("vornapp/system_proxy");
    // switchProxy ignores the value of an answer, so false still completes an enable or disable,
    // while isActive reads it as not active.
    systemProxy.setDefaultAnswer(vorn::platform::ScriptedAnswer::value(false));

    int status = 0;
    try {
        await([]() -> QCoro::Task<bool> {
            co_await CoreRequest::startup();
            co_await CoreRequest::setAccessToken(QStringLiteral("bench"));
            co_return true;
        }());
        const QString raw = await(CoreRequest::getForceAppData());
        const AppData data = AppData::fromJson(nlohmann::ordered_json::parse(raw.toStdString()));
        MyService service;
        service.id = 1;
        service.status = QStringLiteral("Active");
        service.accessToken = QStringLiteral("bench");

        auto state = MainScreenState::create(data, service);
        state->start();
        // Start-up work is waited for here so that it does not count in the first run.
        await([](std::shared_ptr<MainScreenState> s) -> QCoro::Task<bool> {
            co_await s->bootstrapFinished();
            co_return true;
        }(state));

        std::vector<double> toConnected, toDisconnected;
        // Each run starts and ends disconnected, as the same toggle serves both directions. A
        // state not reached within 40 s ends the bench, so a later toggle cannot be timed in the
        // wrong direction.
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer timer;
            timer.start();
            // The toggle's task is not awaited: the clock stops when the state shows the result,
            // even if the task is still running.
            vorn::platform::detach(state->_toggleConnection(QStringLiteral("bench")));
            if (!spin([&] { return state->isConnected() && !state->isConnecting(); }))
                throw std::runtime_error("no connection");
            // Nanoseconds to milliseconds with the fraction kept: 12,345,678 ns is stored as
            // 12.345678 and printed as 12.3.
            toConnected.push_back(timer.nsecsElapsed() / 1e6);
            timer.restart();
            vorn::platform::detach(state->_toggleConnection(QStringLiteral("bench")));
            if (!spin([&] { return !state->isConnected() && !state->isConnecting(); }))
                throw std::runtime_error("no disconnection");
            toDisconnected.push_back(timer.nsecsElapsed() / 1e6);
            spin([] { return false; }, 20); // the side effects settle between runs
        }
        state->dispose();
        // Gives events left over from dispose 100 ms to run while the state object still exists.
        spin([] { return false; }, 100);

        std::printf("main screen toggle against the stand-in core, %d runs (state poll interval %lld ms)\n", runs,
                    static_cast<long long>(appTimings().corePollInterval.count()));
        print("toggle to connected:", toConnected);
        print("toggle to disconnected:", toDisconnected);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        status = 1;
    }
    // Reached after success and after a caught failure, once the try block has let go of the
    // state.
    std::filesystem::remove_all(scratch);
    return status;
}
