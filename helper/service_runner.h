// The system-service runner for launchd: writes the job file, drives launchctl
// (load, unload, list), tells the job's state, and runs the service object until
// SIGTERM, SIGINT or SIGHUP.
#pragma once

#include "helper/base/error.h"
#include "helper/base/system_log.h"
#include "helper/base/tools.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorn::helper {

struct ServiceConfig {
    std::string Name;
    std::string DisplayName;
    std::string Description;
    std::vector<std::string> Arguments;
    bool KeepAlive = true;
    bool RunAtLoad = true;
};

enum class ServiceStatus { Unknown, Running, Stopped };

// What the runner drives while the service runs.
class ServiceInterface {
public:
    virtual ~ServiceInterface() = default;
    virtual MaybeError Start() = 0;
    virtual MaybeError Stop() = 0;
};

// The runner's operations as the commands use them (a seam for tests).
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual MaybeError Install() = 0;
    virtual MaybeError Uninstall() = 0;
    virtual MaybeError Start() = 0;
    virtual MaybeError Stop() = 0;
    virtual Result<ServiceStatus> Status() = 0;
    // Start of the service object, wait for SIGTERM, SIGINT or SIGHUP, Stop of it.
    virtual MaybeError Run() = 0;
    virtual Result<std::shared_ptr<ServiceLogger>> Logger() = 0;
    // Whether the program that the job would run is safe to register.
    virtual MaybeError CheckProgram() { return std::nullopt; }
};

inline constexpr const char *kLaunchDaemonsDir = "/Library/LaunchDaemons";
inline constexpr const char *kServiceLogDir = "/var/log";
inline constexpr const char *kNotInstalled = "the service is not installed";

// "/Library/LaunchDaemons/<name>.plist" (a Mac path).
std::string jobFileMacPath(const ServiceConfig &config);
// "/var/log/<name>.<kind>.log" (a Mac path), kind "out" or "err".
std::string serviceLogMacPath(const ServiceConfig &config, const std::string &kind);

// The job file's text for a helper program at executable.
std::string launchdJobText(const ServiceConfig &config, const std::string &executable);

// Text escaped for XML character data and attribute values.
std::string xmlEscape(std::string_view text);

// Whether launchctl's `list` output shows a running process ("PID" = 123;).
bool launchctlListShowsPid(std::string_view output);

// The path of the running program as the Mac sees it: under a simulated root
// the root's part is removed.
std::string runningExecutableMacPath();

// Refuses a program that someone other than root (or the installing user) could
// replace: the file or any folder above it owned by another user, or writable by
// group or others (a sticky folder excepted). The error says which and why.
MaybeError checkExecutableIsProtected(const std::filesystem::path &executable);

// The launchd runner. The executable's real path is found when installing.
class LaunchdService : public ServiceControl {
public:
    LaunchdService(ServiceConfig config, ServiceInterface &service);

    MaybeError Install() override;
    MaybeError Uninstall() override;
    MaybeError Start() override;
    MaybeError Stop() override;
    Result<ServiceStatus> Status() override;
    MaybeError Run() override;
    Result<std::shared_ptr<ServiceLogger>> Logger() override;
    MaybeError CheckProgram() override;

    // Where the job file is on this machine.
    std::filesystem::path jobFilePath() const;

private:
    MaybeError launchctl(const std::vector<std::string> &arguments);

    ServiceConfig _config;
    ServiceInterface &_service;
};

// Ends a run of the service the orderly way, as SIGTERM would: the runner stops
// waiting and calls Stop of the service object. Nothing while no run waits.
void requestServiceExit();

// The runner for a configuration; an error when the configuration is unusable.
Result<std::unique_ptr<ServiceControl>> newService(const ServiceConfig &config, ServiceInterface &service);

} // namespace vorn::helper
