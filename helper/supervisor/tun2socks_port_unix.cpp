#include "helper/supervisor/tun2socks_port_unix.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "platform/installed_app.h"
#include "platform/mac_path.h"
#include "platform/numbers.h"
#include "platform/port_marker.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vorn::helper {
namespace {

constexpr int kFirstUnprivilegedPort = 1024;

std::optional<int> parsePid(std::string_view text)
{
    const auto value = platform::parseInteger(trimSpace(text));
    if (!value || *value <= 0 || *value > 0x7fffffff)
        return std::nullopt;
    return static_cast<int>(*value);
}

// The time of the last "left alone" line.
std::mutex gLeaveAloneMutex;
std::chrono::steady_clock::time_point gLastLeaveAloneLog;
bool gLeaveAloneLogged = false;

void logLeftAlone(const PortListener &listener, int port, const ListenerPolicy &policy)
{
    {
        std::lock_guard lock(gLeaveAloneMutex);
        const auto now = std::chrono::steady_clock::now();
        if (gLeaveAloneLogged && now - gLastLeaveAloneLog < helperTimings().leaveListenerAloneLogEvery)
            return;
        gLeaveAloneLogged = true;
        gLastLeaveAloneLog = now;
    }
    logf("[socks5] leaving %s (pid=%d) on port %d alone: %s", listener.name.value_or("?"), listener.pid, port,
         leftAloneReason(listener, port, policy));
}

// The file name of a path as /proc gives it, without the kernel's " (deleted)".
std::string_view programFileName(std::string_view executable)
{
    constexpr std::string_view kDeleted = " (deleted)";
    if (executable.ends_with(kDeleted))
        executable.remove_suffix(kDeleted.size());
    const auto slash = executable.rfind('/');
    return slash == std::string_view::npos ? executable : executable.substr(slash + 1);
}

std::optional<FileIdentity> fileIdentity(const char *path)
{
    struct stat info {};
    if (::stat(path, &info) != 0)
        return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

} // namespace

std::optional<int> getListeningPID(int port)
{
    const auto run = runTool("lsof", {"-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-n", "-P", "-t"});
    if (!run.ok())
        return std::nullopt;
    const auto output = trimSpace(run.output);
    size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (auto pid = parsePid(line))
            return pid;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> getProcessName(int pid)
{
    const auto run = runTool("ps", {"-p", std::to_string(pid), "-o", "comm="});
    if (!run.ok())
        return std::nullopt;
    const auto name = trimSpace(run.output);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

std::optional<std::string> processExecutable(int pid)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || target.empty())
        return std::nullopt;
    return target.string();
}

std::optional<FileIdentity> processExecutableFile(int pid)
{
    return fileIdentity(("/proc/" + std::to_string(pid) + "/exe").c_str());
}

std::optional<uid_t> processOwner(int pid)
{
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

ListenerPolicy currentListenerPolicy()
{
    ListenerPolicy policy;
    const auto app = platform::readInstalledApp(platform::macPath(platform::kInstalledAppRecord));
    if (app)
        policy.product = ProductFile{app->executable, fileIdentity(app->executable.c_str()), app->user};
    // The port and its owner from one look at the marker.
    const auto marker = platform::lookAtPortMarker(buildconfig::DataDir() / buildconfig::kPortMarker);
    switch (marker.state) {
    case platform::PortMarker::State::Usable:
        policy.port = marker.port;
        policy.markersUser = marker.owner;
        break;
    case platform::PortMarker::State::Missing:
        policy.port = buildconfig::defaultListenPort();
        if (app)
            policy.markersUser = app->user;
        break;
    case platform::PortMarker::State::Unusable:
        // Whoever put it there is unknown: nobody's listeners are killed.
        policy.port = buildconfig::defaultListenPort();
        break;
    }
    return policy;
}

bool listenerIsProduct(const std::optional<PortListener> &listener, const ListenerPolicy &policy)
{
    if (!listener || !listener->complete() || !policy.product)
        return false;
    const auto &product = *policy.product;
    if (product.file && *listener->executableFile == *product.file)
        return true;
    // An update in place leaves the running application its old, now unnamed,
    // file. Anyone can make a path read like that (a private mount over the
    // recorded path, then the file removed), so it counts only for the recorded user.
    return *listener->executable == product.executable + " (deleted)" && product.user &&
           *listener->owner == *product.user;
}

const char *leftAloneReason(const PortListener &listener, int port, const ListenerPolicy &policy)
{
    if (port < kFirstUnprivilegedPort)
        return "the port is below 1024";
    if (!listener.owner)
        return "its owner cannot be read";
    if (!listener.name)
        return "its name cannot be read";
    if (!listener.executable || !listener.executableFile)
        return "its executable cannot be read";
    if (*listener.owner == 0)
        return "the process belongs to root";
    if (!policy.product)
        return "no usable record of the installed application";
    if (programFileName(*listener.executable) == programFileName(policy.product->executable))
        return "it runs a program of the product's name that is not the installed application";
    if (!policy.markersUser)
        return "no user owns the markers";
    if (*listener.owner != *policy.markersUser)
        return "the process belongs to another user";
    return nullptr;
}

ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid, const ListenerPolicy &policy)
{
    if (listener.pid == ownPid)
        return ListenerAction::None;
    if (listenerIsProduct(listener, policy))
        return ListenerAction::None;
    // Killed only when nothing about it is in doubt.
    return leftAloneReason(listener, port, policy) ? ListenerAction::LeaveAlone : ListenerAction::Kill;
}

std::optional<PortListener> portListener(int port)
{
    const auto pid = getListeningPID(port);
    if (!pid)
        return std::nullopt;
    PortListener listener;
    listener.pid = *pid;
    listener.name = getProcessName(*pid);
    listener.executable = processExecutable(*pid);
    listener.executableFile = processExecutableFile(*pid);
    listener.owner = processOwner(*pid);
    return listener;
}

std::optional<ProcessIdentity> processIdentity(int pid)
{
    const auto executable = processExecutable(pid);
    if (!executable)
        return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return std::nullopt;
    // The fields after the command's closing parenthesis start with the third
    // (the state); the start time is the 22nd.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) {
            const auto value = platform::parseInteger(field);
            if (!value || *value < 0)
                return std::nullopt;
            return ProcessIdentity{static_cast<uint64_t>(*value), *executable, processExecutableFile(pid)};
        }
    }
    return std::nullopt;
}

PortOwnerWatch::Sources PortOwnerWatch::realSources()
{
    return {[](int port) { return net::listeningTcpSockets(port); }, portListener, processIdentity,
            [] { return std::chrono::steady_clock::now(); }};
}

PortOwnerWatch::PortOwnerWatch(Sources sources) : _sources(std::move(sources)) {}

std::optional<PortListener> PortOwnerWatch::listener(int port)
{
    std::lock_guard lock(_mutex);
    const auto sockets = _sources.sockets(port);
    if (!sockets) {
        _known.reset();
        _doubtful.reset();
        return _sources.lookup(port);
    }
    if (sockets->empty()) {
        _known.reset();
        _doubtful.reset();
        return std::nullopt;
    }
    if (_known && _known->port == port && _known->sockets == *sockets &&
        _sources.identity(_known->listener.pid) == _known->identity)
        return _known->listener;
    _known.reset();
    const bool sameSockets = _doubtful && _doubtful->port == port && _doubtful->sockets == *sockets;
    if (sameSockets && _sources.now() < _doubtful->lookAgainAt)
        return _doubtful->listener;
    auto found = _sources.lookup(port);
    if (found && found->complete()) {
        if (auto identity = _sources.identity(found->pid)) {
            _doubtful.reset();
            _known = Known{port, *sockets, *found, std::move(*identity)};
            return found;
        }
    }
    // Nobody, or someone not fully seen: asked again later, less often while the
    // sockets stay the same. Only an incomplete answer is kept, which is never
    // served nor killed; one whose process went at once is kept as nobody.
    const auto &timings = helperTimings();
    const auto wait =
        sameSockets ? std::min(_doubtful->wait * 2, timings.ownerLookRetryMost) : timings.ownerLookRetryFirst;
    // Counted from the end of the look, which may have taken its tools' whole time-out.
    _doubtful =
        Doubtful{port, *sockets, found && !found->complete() ? found : std::nullopt, _sources.now() + wait, wait};
    return found;
}

PortOwnerWatch &portOwnerWatch()
{
    static PortOwnerWatch watch;
    return watch;
}

bool socks5PortOwnedByProduct()
{
    const auto policy = currentListenerPolicy();
    return listenerIsProduct(portOwnerWatch().listener(policy.port), policy);
}

void clearForeignSocks5Listeners()
{
    const auto policy = currentListenerPolicy();
    clearForeignSocks5Listener(portOwnerWatch().listener(policy.port), policy);
}

void clearForeignSocks5Listener(std::optional<PortListener> listener, const ListenerPolicy &policy)
{
    if (!listener)
        return;
    const int port = policy.port;
    switch (foreignListenerAction(*listener, port, static_cast<int>(::getpid()), policy)) {
    case ListenerAction::None:
        return;
    case ListenerAction::LeaveAlone:
        logLeftAlone(*listener, port, policy);
        return;
    case ListenerAction::Kill:
        break;
    }
    logf("[socks5] killing %s (pid=%d) occupying port %d", *listener->name, listener->pid, port);
    if (::kill(listener->pid, SIGKILL) == 0)
        std::this_thread::sleep_for(helperTimings().pauseAfterKill);
    else
        logf("[socks5] failed to kill pid=%d on port %d", listener->pid, port);
}

} // namespace vorn::helper
