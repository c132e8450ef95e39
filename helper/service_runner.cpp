/*
 * Installs, controls and runs the helper as a launchd job. Install writes the job file; Start,
 * Stop and Status work through launchctl with that file or the job's name. Run is the daemon's own
 * side: it starts the service, waits for a signal or for requestServiceExit, then stops it. The
 * exit request is shared between Run and requestServiceExit under a mutex and exists only while a
 * run is in progress.
 */
#include "helper/service_runner.h"

#include "platform/atomic_file.h"
#include "platform/installed_app.h"

#include "helper/base/format.h"
#include "helper/base/signal_hub.h"
#include "platform/mac_path.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::helper {
namespace {

constexpr const char *kInProgressSuffix = "Operation now in progress";

// The exit request of the run in progress.
std::mutex gExitMutex;
// Null between runs; read and changed only with gExitMutex held.
StopSignalPtr gExitRequest;

std::string boolTag(bool value)
{
    return value ? "<true/>" : "<false/>";
}

std::filesystem::path realExecutable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // An empty path means that the link could not be read; CheckProgram turns that into an error.
    return error ? std::filesystem::path() : path;
}

} // namespace

std::string jobFileMacPath(const ServiceConfig &config)
{
    return std::string(kLaunchDaemonsDir) + "/" + config.Name + ".plist";
}

std::string serviceLogMacPath(const ServiceConfig &config, const std::string &kind)
{
    // A job named "demo" gets demo.err.log and demo.out.log in the log directory.
    return format("%s/%s.%s.log", kServiceLogDir, config.Name, kind);
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Goes byte by byte, so UTF-8 text passes through unchanged. "a<b & c" becomes "a&lt;b &amp;
    // c".
    for (char c : text) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&#34;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string launchdJobText(const ServiceConfig &config, const std::string &executable)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    // Key names are written as they are and must be plain literals; values go through xmlEscape,
    // as the name and arguments may hold characters that would break the XML.
    const auto key = [&](const char *name) { text.append("\t<key>").append(name).append("</key>\n"); };
    const auto string = [&](std::string_view value, const char *indent = "\t") {
        text.append(indent).append("<string>").append(xmlEscape(value)).append("</string>\n");
    };
    key("Disabled");
    text.append("\t").append(boolTag(false)).append("\n");
    key("KeepAlive");
    text.append("\t").append(boolTag(config.KeepAlive)).append("\n");
    key("Label");
    string(config.Name);
    key("ProgramArguments");
    text.append("\t<array>\n");
    // launchd takes the first entry as the program, so the executable must stand before the
    // arguments.
    string(executable, "\t\t");
    for (const auto &argument : config.Arguments)
        string(argument, "\t\t");
    text.append("\t</array>\n");
    key("RunAtLoad");
    text.append("\t").append(boolTag(config.RunAtLoad)).append("\n");
    key("SessionCreate");
    text.append("\t").append(boolTag(false)).append("\n");
    key("StandardErrorPath");
    string(serviceLogMacPath(config, "err"));
    key("StandardOutPath");
    string(serviceLogMacPath(config, "out"));
    text.append("</dict>\n</plist>\n");
    return text;
}

bool launchctlListShowsPid(std::string_view output)
{
    // A job that is loaded but not running is listed without this entry. '"PID" = 312;' matches, a
    // PID without digits does not.
    static const std::regex pidEntry(R"re("PID" = [0-9]+;)re");
    return std::regex_search(output.begin(), output.end(), pidEntry);
}

std::string runningExecutableMacPath()
{
    const std::string real = realExecutable().string();
    const auto root = platform::simRoot();
    if (root.empty())
        return real;
    // With the root /sim, /sim/usr/local/bin/tool becomes /usr/local/bin/tool. A trailing slash of
    // the root is dropped first, so that the cut leaves the leading slash in place.
    const std::string prefix = root.lexically_normal().string();
    const std::string trimmedPrefix = prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix;
    // The slash after the prefix is required, so that /simulator/tool is not taken as lying under
    // /sim.
    if (real.size() > trimmedPrefix.size() && real.compare(0, trimmedPrefix.size(), trimmedPrefix) == 0 &&
        real[trimmedPrefix.size()] == '/')
        return real.substr(trimmedPrefix.size());
    return real;
}

MaybeError checkExecutableIsProtected(const std::filesystem::path &executable)
{
    if (auto why = platform::replaceableBy(executable, "program"))
        return Error("refusing to install: " + *why);
    return std::nullopt;
}

LaunchdService::LaunchdService(ServiceConfig config, ServiceInterface &service)
    : _config(std::move(config)), _service(service)
{
}

std::filesystem::path LaunchdService::jobFilePath() const
{
    return platform::macPath(jobFileMacPath(_config));
}

MaybeError LaunchdService::launchctl(const std::vector<std::string> &arguments)
{
    ToolRequest request{"launchctl", arguments, std::nullopt, true};
    const ToolRun run = runToolRequest(request);
    std::string command = "launchctl";
    for (const auto &argument : arguments)
        command.append(" ").append(argument);
    if (!run.started || run.error) {
        // Standard error is preferred for the detail; standard output is used only when it is
        // empty.
        const std::string detail(trimSpace(run.errors.empty() ? run.output : run.errors));
        if (detail.empty())
            return errorf("%s: %w", command, *run.error);
        return errorf("%s: %w (%s)", command, *run.error, detail);
    }
    // launchctl can exit with success and still print an error, so any text on standard error
    // counts as failure. The one exception is text ending in the in-progress message.
    const auto errors = trimSpace(run.errors);
    if (!errors.empty() && !errors.ends_with(kInProgressSuffix))
        return errorf("%s failed with stderr: %s", command, errors);
    return std::nullopt;
}

MaybeError LaunchdService::Install()
{
    const auto path = jobFilePath();
    struct stat existing {};
    // lstat does not follow links, so even a dangling symbolic link at this path counts as an
    // existing job.
    if (::lstat(path.c_str(), &existing) == 0)
        return errorf("Init already exists: %s", path.string());

    // Comes before the first write, so a refused program leaves neither directory nor job file
    // behind.
    if (auto unsafe = CheckProgram())
        return unsafe;

    std::error_code ignored;
    // A failure is not reported here; the open below then fails and gives the error.
    std::filesystem::create_directories(path.parent_path(), ignored);
    const std::string text = launchdJobText(_config, runningExecutableMacPath());
    // O_NOFOLLOW refuses a symbolic link put here since the lstat. The mode given to open is cut
    // by the umask, so fchmod sets it again: with umask 077 the file would otherwise end up as
    // 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return pathError("open", path.string(), errno);
    ::fchmod(fd, 0644);
    try {
        platform::writeAll(fd, text, path);
    } catch (const std::system_error &error) {
        ::close(fd);
        return pathError("write", path.string(), error.code().value());
    }
    // Some write errors show only at close, so its result counts as part of the writing.
    if (::close(fd) != 0)
        return pathError("close", path.string(), errno);
    return std::nullopt;
}

MaybeError LaunchdService::CheckProgram()
{
    const auto executable = realExecutable();
    if (executable.empty())
        return Error("cannot tell where the running program is");
    // Checks the path as the system sees it, not the form with the simulated root removed that
    // goes into the job file.
    return checkExecutableIsProtected(executable);
}

MaybeError LaunchdService::Uninstall()
{
    // The result is dropped: a job that is not loaded can still be uninstalled, and removing the
    // file decides the outcome.
    Stop();
    const auto path = jobFilePath();
    if (::unlink(path.c_str()) != 0)
        return pathError("remove", path.string(), errno);
    return std::nullopt;
}

MaybeError LaunchdService::Start()
{
    return launchctl({"load", jobFilePath().string()});
}

MaybeError LaunchdService::Stop()
{
    return launchctl({"unload", jobFilePath().string()});
}

Result<ServiceStatus> LaunchdService::Status()
{
    const ToolRun run = runToolRequest({"launchctl", {"list", _config.Name}, std::nullopt, true});
    if (!run.started)
        return *run.error;
    // The order matters: a running job also has its file, so the file alone tells only that the
    // job is installed.
    if (launchctlListShowsPid(run.output))
        return ServiceStatus::Running;
    struct stat info {};
    if (::stat(jobFilePath().c_str(), &info) == 0)
        return ServiceStatus::Stopped;
    return Error(kNotInstalled);
}

MaybeError LaunchdService::Run()
{
    // Subscribed before the start, so that a stop that comes early is not lost.
    // SIGHUP too: at any time it ends the daemon the orderly way, never by the
    // system's default action, which would leave routes and registrations behind.
    SignalSubscription stopSignals{SIGTERM, SIGINT, SIGHUP};
    const StopSignalPtr exitRequest = makeStopSignal();
    {
        // Published before the service starts, so that requestServiceExit finds it even when
        // called during the start.
        std::lock_guard lock(gExitMutex);
        gExitRequest = exitRequest;
    }
    // Clears the shared request on every way out, also when the start fails, so that a later call
    // cannot reach a finished run.
    struct EndRun {
        ~EndRun()
        {
            std::lock_guard lock(gExitMutex);
            gExitRequest.reset();
        }
    } endRun;
    // A service that failed to start is not stopped; its error is returned at once.
    if (auto error = _service.Start())
        return error;
    // Blocks until one of the three signals arrives or the exit request is closed; both lead to
    // the same orderly stop.
    stopSignals.wait(exitRequest.get());
    return _service.Stop();
}

Result<std::shared_ptr<ServiceLogger>> LaunchdService::Logger()
{
    return std::shared_ptr<ServiceLogger>(makeServiceLogger(_config.Name));
}

void requestServiceExit()
{
    std::lock_guard lock(gExitMutex);
    // Without a run in progress the call does nothing and is not remembered for the next one.
    if (gExitRequest)
        gExitRequest->close();
}

Result<std::unique_ptr<ServiceControl>> newService(const ServiceConfig &config, ServiceInterface &service)
{
    // The name becomes the label, the job file's name and part of the log paths, so a blank one is
    // refused before a service object exists.
    if (trimSpace(config.Name).empty())
        return Error("no name specified for service");
    return std::unique_ptr<ServiceControl>(std::make_unique<LaunchdService>(config, service));
}

} // namespace vorn::helper
