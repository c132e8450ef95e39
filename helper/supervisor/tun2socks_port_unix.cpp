#include "helper/supervisor/tun2socks_port_unix.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/buildconfig/config.h"
#include "platform/change_note.h"
#include "platform/installed_app.h"
#include "platform/mac_path.h"
#include "platform/marker_folder.h"
#include "platform/numbers.h"
#include "platform/port_marker.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vorn::helper {
namespace {

using platform::UniqueFd;

constexpr int kFirstUnprivilegedPort = 1024;

// The time of the last "left alone" line.
std::mutex gLeaveAloneMutex;
std::chrono::steady_clock::time_point gLastLeaveAloneLog;
bool gLeaveAloneLogged = false;

// At most one "left alone" line every 30 s, whatever it is about.
bool mayLogLeftAlone()
{
    std::lock_guard lock(gLeaveAloneMutex);
    const auto now = std::chrono::steady_clock::now();
    if (gLeaveAloneLogged && now - gLastLeaveAloneLog < helperTimings().leaveListenerAloneLogEvery)
        return false;
    gLeaveAloneLogged = true;
    gLastLeaveAloneLog = now;
    return true;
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

// A small file of a process's folder (its status or name).
std::optional<std::string> readSmallAt(int dir, const char *name)
{
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return platform::readToEnd(fd.get(), 64 * 1024);
}

std::optional<std::string> readLinkAt(int dir, const char *name)
{
    char buffer[4096];
    const ssize_t n = ::readlinkat(dir, name, buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// The process's user when its real and effective users are the same; nothing
// otherwise, or when its status cannot be read.
std::optional<uid_t> processUser(int processDir)
{
    const auto status = readSmallAt(processDir, "status");
    if (!status)
        return std::nullopt;
    const auto at = status->find("\nUid:");
    if (at == std::string::npos)
        return std::nullopt;
    std::istringstream fields(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
    unsigned long real = 0;
    unsigned long effective = 0;
    if (!(fields >> real >> effective) || real != effective)
        return std::nullopt;
    return static_cast<uid_t>(real);
}

// The socket among the wanted ones that the process (its folder under /proc)
// holds, or 0.
uint64_t heldSocket(int processDir, const std::vector<uint64_t> &sockets)
{
    const int fdDir = ::openat(processDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return 0;
    DIR *entries = ::fdopendir(fdDir);
    if (entries == nullptr) {
        ::close(fdDir);
        return 0;
    }
    uint64_t found = 0;
    constexpr std::string_view kSocket = "socket:[";
    while (const dirent *entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.')
            continue;
        const auto target = readLinkAt(fdDir, entry->d_name);
        if (!target || !target->starts_with(kSocket) || !target->ends_with(']'))
            continue;
        const auto inode = platform::parseInteger(
            std::string_view(*target).substr(kSocket.size(), target->size() - kSocket.size() - 1));
        if (inode && *inode > 0 &&
            std::find(sockets.begin(), sockets.end(), static_cast<uint64_t>(*inode)) != sockets.end()) {
            found = static_cast<uint64_t>(*inode);
            break;
        }
    }
    ::closedir(entries);
    return found;
}

// The process under proc as a holder of one of the sockets, read through one
// descriptor of its folder (so every part is of the same process): nothing when
// it is not the user's (real and effective), holds none of them or cannot be
// read whole.
std::optional<PortListener> holderAt(int procDir, const char *pidText, int pid, uid_t user,
                                     const std::vector<uint64_t> &sockets)
{
    const UniqueFd dir(::openat(procDir, pidText, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::nullopt;
    struct stat info {};
    // The folder's owner is the process's effective user (root for a process
    // that may not be looked at, which the status below then rules out).
    if (::fstat(dir.get(), &info) != 0 || (info.st_uid != user && info.st_uid != 0))
        return std::nullopt;
    const auto owner = processUser(dir.get());
    if (!owner || *owner != user)
        return std::nullopt;
    const auto socket = heldSocket(dir.get(), sockets);
    if (socket == 0)
        return std::nullopt;
    PortListener listener;
    listener.pid = pid;
    listener.socket = socket;
    listener.owner = owner;
    if (auto comm = readSmallAt(dir.get(), "comm")) {
        while (!comm->empty() && comm->back() == '\n')
            comm->pop_back();
        if (!comm->empty())
            listener.name = std::move(*comm);
    }
    listener.executable = readLinkAt(dir.get(), "exe");
    if (::fstatat(dir.get(), "exe", &info, 0) == 0)
        listener.executableFile = FileIdentity{info.st_dev, info.st_ino};
    // Gone meanwhile: its folder reads no more.
    if (!listener.complete() || !processUser(dir.get()))
        return std::nullopt;
    return listener;
}

std::optional<int> pidOf(const char *name)
{
    if (name[0] < '1' || name[0] > '9')
        return std::nullopt;
    const auto value = platform::parseInteger(name);
    if (!value || *value <= 0 || *value > 0x7fffffff)
        return std::nullopt;
    return static_cast<int>(*value);
}

void logLeftAlone(const PortListener &listener, int port, const ListenerPolicy &policy)
{
    if (mayLogLeftAlone())
        logf("[socks5] leaving %s (pid=%d) on port %d alone: %s", listener.name.value_or("?"), listener.pid, port,
             leftAloneReason(listener, port, policy));
}

void logSocketLeftAlone(const net::ListenSocket &socket, int port, const char *reason)
{
    if (mayLogLeftAlone())
        logf("[socks5] leaving the listener of uid %d on port %d alone: %s", socket.uid, port, reason);
}

// Why markers count as absent: a line each time it changes, not every tick.
void noteMarkerDoubt(const std::string &doubt)
{
    static platform::ChangeNote said;
    if (said.changed(doubt))
        logf("[markers] %s", doubt.c_str());
}

void endListener(const PortListener &listener, int port)
{
    logf("[socks5] killing %s (pid=%d) occupying port %d", listener.name.value_or("?"), listener.pid, port);
    if (killListener(listener))
        std::this_thread::sleep_for(helperTimings().pauseAfterKill);
    else
        logf("[socks5] failed to kill pid=%d on port %d", listener.pid, port);
}

} // namespace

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

ListenerPolicy currentListenerPolicy()
{
    ListenerPolicy policy;
    const auto app = platform::readInstalledApp(platform::macPath(platform::kInstalledAppRecord));
    std::optional<uid_t> recordedUser;
    if (app) {
        policy.product = ProductFile{app->executable, fileIdentity(app->executable.c_str()), app->user};
        recordedUser = app->user;
    }
    // Only root and the recorded user may steer the helper: markers count only
    // from a folder and as files that nobody else can have put there.
    const auto data = buildconfig::DataDir();
    const platform::MarkerFolder folder(data, recordedUser);
    std::string doubts;
    // The port and its owner from one look at the marker. No marker, or one that
    // does not count, names nobody: nothing is killed.
    const auto marker = folder.port(buildconfig::kPortMarker, &doubts);
    policy.port = buildconfig::defaultListenPort();
    if (marker.state == platform::PortMarker::State::Usable) {
        policy.port = marker.port;
        policy.markersUser = marker.owner;
    }
    const auto present = [&](const char *name) { return folder.present(name, &doubts); };
    policy.tunMode = buildconfig::forceTunModeEnabled() ? !present(buildconfig::kTunDisabledMarker)
                                                        : present(buildconfig::kTunModeMarker);
    policy.systemProxyDisabled = present(buildconfig::kSystemProxyDisabledMarker);
    if (!folder.doubt().empty())
        noteMarkerDoubt("no marker in " + data.string() + " counts: " + folder.doubt());
    else if (!doubts.empty())
        noteMarkerDoubt("markers in " + data.string() + " that do not count: " + doubts.substr(0, doubts.size() - 2));
    else
        noteMarkerDoubt({});
    return policy;
}

bool listenerIsProduct(const PortListener &listener, const ListenerPolicy &policy)
{
    if (!listener.complete() || !policy.product || !policy.product->user)
        return false;
    const auto &product = *policy.product;
    // The recorded file run by anyone else is not the product: any user can run it.
    if (*listener.owner != *product.user)
        return false;
    if (product.file && *listener.executableFile == *product.file)
        return true;
    // An update in place leaves the running application its old, now unnamed, file.
    return *listener.executable == product.executable + " (deleted)";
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

std::vector<PortListener> socketHolders(const std::vector<uint64_t> &sockets, uid_t user, const std::string &proc)
{
    std::vector<PortListener> holders;
    if (sockets.empty())
        return holders;
    const int procFd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return holders;
    DIR *entries = ::fdopendir(procFd);
    if (entries == nullptr) {
        ::close(procFd);
        return holders;
    }
    while (const dirent *entry = ::readdir(entries)) {
        const auto pid = pidOf(entry->d_name);
        if (!pid)
            continue;
        if (auto holder = holderAt(procFd, entry->d_name, *pid, user, sockets))
            holders.push_back(std::move(*holder));
    }
    ::closedir(entries);
    return holders;
}

bool killListener(const PortListener &listener, const std::string &proc)
{
    if (!listener.owner || !listener.executableFile || listener.socket == 0)
        return false;
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, listener.pid, 0)));
    if (!pidfd)
        return false;
    // The pidfd holds on to the process it was opened for: while that process
    // lives (or is unreaped) its id names nobody else, so when the signal below
    // reaches it, this look was at that process too.
    const UniqueFd procFd(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procFd)
        return false;
    const auto pidText = std::to_string(listener.pid);
    const auto now = holderAt(procFd.get(), pidText.c_str(), listener.pid, *listener.owner, {listener.socket});
    if (!now || now->executableFile != listener.executableFile) {
        logf("[socks5] pid=%d no longer holds the listening socket: not killed", listener.pid);
        return false;
    }
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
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
    return {[](int port) { return net::listeningTcpSockets(port); },
            [](const std::vector<uint64_t> &sockets, uid_t user) { return socketHolders(sockets, user); },
            processIdentity, [] { return std::chrono::steady_clock::now(); }};
}

PortOwnerWatch::PortOwnerWatch(Sources sources) : _sources(std::move(sources)) {}

PortLook PortOwnerWatch::look(int port, std::optional<uid_t> user)
{
    std::lock_guard lock(_mutex);
    PortLook look;
    if (auto sockets = _sources.sockets(port))
        look.sockets = std::move(*sockets);
    Key key{port, user.value_or(0), {}};
    if (user) {
        for (const auto &socket : look.sockets) {
            if (socket.uid == *user)
                key.sockets.push_back(socket);
        }
    }
    if (key.sockets.empty()) {
        _known.reset();
        _doubtful.reset();
        return look;
    }
    if (_known && _known->key == key) {
        bool same = true;
        for (size_t i = 0; same && i < _known->holders.size(); ++i)
            same = _sources.identity(_known->holders[i].pid) == _known->identities[i];
        if (same) {
            look.holders = _known->holders;
            return look;
        }
    }
    _known.reset();
    const bool sameSockets = _doubtful && _doubtful->key == key;
    if (sameSockets && _sources.now() < _doubtful->lookAgainAt)
        return look;
    std::vector<uint64_t> inodes;
    for (const auto &socket : key.sockets)
        inodes.push_back(socket.inode);
    look.holders = _sources.holders(inodes, *user);
    if (!look.holders.empty()) {
        std::vector<ProcessIdentity> identities;
        for (const auto &holder : look.holders) {
            if (auto identity = _sources.identity(holder.pid))
                identities.push_back(std::move(*identity));
        }
        _doubtful.reset();
        // Kept only when every process is known by its identity; else looked at again next time.
        if (identities.size() == look.holders.size())
            _known = Known{key, look.holders, std::move(identities)};
        return look;
    }
    // Nobody: asked again later, less often while the sockets stay the same.
    const auto &timings = helperTimings();
    const auto wait =
        sameSockets ? std::min(_doubtful->wait * 2, timings.ownerLookRetryMost) : timings.ownerLookRetryFirst;
    _doubtful = Doubtful{std::move(key), _sources.now() + wait, wait};
    return look;
}

PortOwnerWatch &portOwnerWatch()
{
    static PortOwnerWatch watch;
    return watch;
}

PortDecision decidePort(const ListenerPolicy &policy, const PortLook &look)
{
    PortDecision decision;
    decision.port = policy.port;
    decision.productListens = std::any_of(look.holders.begin(), look.holders.end(), [&](const PortListener &holder) {
        return listenerIsProduct(holder, policy);
    });
    decision.tunMode = decision.productListens && policy.tunMode;
    decision.systemProxyDisabled = policy.systemProxyDisabled;
    return decision;
}

PortDecision lookAtPort()
{
    const auto policy = currentListenerPolicy();
    const std::optional<uid_t> user = policy.product ? policy.product->user : std::nullopt;
    const auto look = portOwnerWatch().look(policy.port, user);
    const auto decision = decidePort(policy, look);
    if (decision.productListens)
        return decision;
    const int port = policy.port;
    for (const auto &holder : look.holders) {
        switch (foreignListenerAction(holder, port, static_cast<int>(::getpid()), policy)) {
        case ListenerAction::None:
            break;
        case ListenerAction::LeaveAlone:
            logLeftAlone(holder, port, policy);
            break;
        case ListenerAction::Kill:
            endListener(holder, port);
            break;
        }
    }
    for (const auto &socket : look.sockets) {
        if (user && socket.uid == *user) {
            const bool held = std::any_of(look.holders.begin(), look.holders.end(),
                                          [&](const PortListener &holder) { return holder.socket == socket.inode; });
            if (!held)
                logSocketLeftAlone(socket, port, "no process of the recorded user holds it");
        } else {
            logSocketLeftAlone(socket, port,
                               policy.product ? "it belongs to another user"
                                              : "no usable record of the installed application");
        }
    }
    return decision;
}

} // namespace vorn::helper
