#include "helper/daemon.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "helper/proxy/proxy_common.h"
#include "helper/sentry.h"
#include "helper/supervisor/tun2socks.h"

#include <cstdio>
#include <thread>

namespace vorn::helper {

Supervisor defaultSupervisor()
{
    return {StartTun2Socks, StopTun2Socks};
}

program::program(Supervisor supervisor) : _supervisor(std::move(supervisor)) {}

program::~program() = default;

MaybeError program::Start()
{
    // Once the proxy is set, the shutdown handler cleans it up on SIGHUP too and
    // then asks the runner to stop the orderly way (the runner also catches SIGHUP).
    setShutdownExitHook([](int) { requestServiceExit(); });
    _threads.spawn([this] { run(); });
    return std::nullopt;
}

MaybeError program::Stop()
{
    // Whatever hangs, the stop ends in bounded time: every tool run ends by the
    // stop's deadline, and applies of the proxy stop after their current command.
    limitToolRunsFor(helperTimings().stopBound);
    beginSystemProxyShutdown();
    // The start returns at once; waiting for it first means a stop never overtakes it.
    _threads.wait();
    if (_supervisor.stop)
        _supervisor.stop();
    // The shutdown handler's clean-up, when a signal started it, ends before the process does.
    finishGracefulShutdown();
    return std::nullopt;
}

void program::run()
{
    recoverAndReport([this] {
        if (_supervisor.start)
            _supervisor.start();
    });
}

ServiceConfig svcConfig()
{
    const auto values = buildconfig::settings();
    ServiceConfig config;
    config.Name = std::string(trimSpace(values.ServiceName));
    config.DisplayName = std::string(trimSpace(values.ServiceDisplayName));
    config.Description = std::string(trimSpace(values.ServiceDescription));
    config.Arguments = {"daemon"};
    config.KeepAlive = true;
    config.RunAtLoad = true;
    return config;
}

void realSleep(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

int daemonCommand(ServiceControl &service, const std::vector<std::string> &arguments)
{
    if (!arguments.empty()) {
        if (arguments.front() != "status")
            return 0;
        const auto status = service.Status();
        if (!status.ok())
            fatal(status.error().text());
        if (*status != ServiceStatus::Running)
            fatal(kNotRunning);
        return 0;
    }
    const auto logger = service.Logger();
    if (!logger.ok())
        fatal(logger.error().text());
    if (auto error = service.Run())
        (*logger)->error(error->text());
    return 0;
}

int installCommand(ServiceControl &service, const Sleeper &sleep)
{
    const auto &timings = helperTimings();
    // A program that others could replace is refused before anything changes.
    if (auto unsafe = service.CheckProgram())
        fatal(unsafe->text());
    const auto status = service.Status();
    if (status.ok()) {
        if (*status == ServiceStatus::Running) {
            service.Stop();
            sleep(timings.pauseAfterStop);
        }
        if (*status == ServiceStatus::Running || *status == ServiceStatus::Stopped) {
            service.Uninstall();
            sleep(timings.pauseAfterUninstall);
        }
    }

    MaybeError lastError;
    for (int attempt = 1; attempt <= kInstallAttempts; ++attempt) {
        lastError = service.Install();
        if (!lastError)
            break;
        sleep(timings.installRetryUnit * attempt);
    }
    if (lastError)
        fatal(errorf("install failed after retries: %w", *lastError).text());

    if (auto error = service.Start())
        fatal(errorf("start failed: %w", *error).text());
    std::fputs(kInstalledMessage, stdout);
    std::fflush(stdout);
    return 0;
}

int uninstallCommand(ServiceControl &service)
{
    service.Stop();
    if (auto error = service.Uninstall())
        fatal(errorf("uninstall failed: %w", *error).text());
    std::fputs(kUninstalledMessage, stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace vorn::helper
