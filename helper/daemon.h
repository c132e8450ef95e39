// The helper's service object and the actions of its commands "daemon",
// "install" and "uninstall". A failed step is fatal (a FATAL line, status 1).
#pragma once

#include "helper/base/thread_group.h"
#include "helper/service_runner.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn::helper {

// What the daemon runs: by default StartTun2Socks and StopTun2Socks.
struct Supervisor {
    std::function<void()> start;
    std::function<void()> stop;
};
Supervisor defaultSupervisor();

// The service object that the runner drives.
class program : public ServiceInterface {
public:
    explicit program(Supervisor supervisor = defaultSupervisor());
    ~program() override;

    // Runs run() in a thread of its own and returns at once.
    MaybeError Start() override;
    // Stops the supervisor.
    MaybeError Stop() override;
    // The supervisor's start, with recoverAndReport armed.
    void run();

private:
    Supervisor _supervisor;
    ThreadGroup _threads;
};

// The service configuration handed to the runner for every command.
ServiceConfig svcConfig();

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void realSleep(std::chrono::milliseconds duration);

inline constexpr int kInstallAttempts = 5;
inline constexpr const char *kNotRunning = "服务未运行";
inline constexpr const char *kInstalledMessage = "✅ service installed and started\n";
inline constexpr const char *kUninstalledMessage = "✅ service stopped and uninstalled\n";

// Each returns the exit status; failures are fatal.
int daemonCommand(ServiceControl &service, const std::vector<std::string> &arguments);
int installCommand(ServiceControl &service, const Sleeper &sleep = realSleep);
int uninstallCommand(ServiceControl &service);

} // namespace vorn::helper
