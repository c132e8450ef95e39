/*
 * The process listening on a TCP port is looked up with lsof, ps and /proc, then judged to be the
 * product's own, one to leave alone, or one to kill. portListener gathers the facts except the
 * owner, which clearForeignSocks5Listener reads just before it asks foreignListenerAction for the
 * decision and carries it out. A fact that cannot be read stays empty, and an empty one never
 * counts as proof that the process is the product.
 */
#include "helper/tun2socks_port_unix.h"

#include "helper/base/log.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"
#include "platform/numbers.h"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vorn::helper {
namespace {

constexpr int kFirstUnprivilegedPort = 1024;

std::optional<int> parsePid(std::string_view text)
{
    // Zero and negative values must not pass: kill would take them as process groups or as every
    // process it may signal. The upper bound keeps the cast to int exact.
    const auto value = platform::parseInteger(trimSpace(text));
    if (!value || *value <= 0 || *value > 0x7fffffff)
        return std::nullopt;
    return static_cast<int>(*value);
}

// The time of the last "left alone" line.
std::mutex gLeaveAloneMutex;
std::chrono::steady_clock::time_point gLastLeaveAloneLog;
// Tells the first line apart from later ones, since a default time point is the clock's epoch and
// could lie within the interval.
bool gLeaveAloneLogged = false;

void logLeftAlone(const PortListener &listener, int port)
{
    {
        std::lock_guard lock(gLeaveAloneMutex);
        const auto now = std::chrono::steady_clock::now();
        // One time is shared by all listeners and ports, so a different listener found within the
        // interval is not logged either.
        if (gLeaveAloneLogged && now - gLastLeaveAloneLog < helperTimings().leaveListenerAloneLogEvery)
            return;
        gLeaveAloneLogged = true;
        gLastLeaveAloneLog = now;
    }
    const char *reason = port < kFirstUnprivilegedPort ? "the port is below 1024" : "the process belongs to root";
    logf("[socks5] leaving %s (pid=%d) on port %d alone: %s", listener.name.value_or("?"), listener.pid, port, reason);
}

} // namespace

std::optional<int> getListeningPID(int port)
{
    // The LISTEN filter leaves out mere connections to the port, -n and -P skip name lookups, and
    // -t prints bare process ids, one per line.
    const auto run = runTool("lsof", {"-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-n", "-P", "-t"});
    if (!run.ok())
        return std::nullopt;
    const auto output = trimSpace(run.output);
    size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        const auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The first line that parses wins: "812\n950" gives 812. With several listeners, one call
        // therefore reports a single process.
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
    // The empty title after "comm=" suppresses the header line, so the output is the name alone.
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
    // The error_code overload reports a vanished process or an unreadable link as an error instead
    // of throwing.
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error || target.empty())
        return std::nullopt;
    return target.string();
}

std::optional<uid_t> processOwner(int pid)
{
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

bool processNameMatchesProduct(std::string_view executable)
{
    const std::string slug = toLower(trimSpace(buildconfig::settings().ProductSlug));
    // Every name starts with an empty text, so without this test a blank slug would make any
    // process pass as the product.
    if (slug.empty())
        return false;
    std::string name = std::filesystem::path(std::string(trimSpace(executable))).filename().string();
    // A replaced or removed executable reads "<path> (deleted)"; it is no longer the product.
    if (name.ends_with(" (deleted)"))
        return false;
    // A prefix match without regard to case: with the slug "acme", "/opt/Acme-helper" matches and
    // "/opt/my-acme" does not.
    return toLower(name).starts_with(slug);
}

ListenerAction foreignListenerAction(const PortListener &listener, int port, int ownPid)
{
    // The order matters: the helper itself and the product are excluded before the port and the
    // owner are considered. For another process, port 443 or owner 0 means LeaveAlone, as does an
    // unknown owner, while port 1080 with owner 501 means Kill.
    if (listener.pid == ownPid)
        return ListenerAction::None;
    if (listener.name && listener.executable && processNameMatchesProduct(*listener.executable))
        return ListenerAction::None;
    if (port < kFirstUnprivilegedPort || !listener.owner || *listener.owner == 0)
        return ListenerAction::LeaveAlone;
    return ListenerAction::Kill;
}

std::optional<PortListener> portListener(int port)
{
    const auto pid = getListeningPID(port);
    if (!pid)
        return std::nullopt;
    PortListener listener;
    listener.pid = *pid;
    // The process may end between these lookups, so the name or the executable can be empty
    // although a pid was found.
    listener.name = getProcessName(*pid);
    listener.executable = processExecutable(*pid);
    return listener;
}

bool listenerIsProduct(const std::optional<PortListener> &listener)
{
    return listener && listener->name && listener->executable && processNameMatchesProduct(*listener->executable);
}

bool socks5PortOwnedByProduct()
{
    return listenerIsProduct(portListener(buildconfig::ListenPort()));
}

void clearForeignSocks5Listeners()
{
    const int port = buildconfig::ListenPort();
    clearForeignSocks5Listener(portListener(port), port);
}

void clearForeignSocks5Listener(std::optional<PortListener> listener, int port)
{
    if (!listener)
        return;
    listener->owner = processOwner(listener->pid);
    switch (foreignListenerAction(*listener, port, static_cast<int>(::getpid()))) {
    case ListenerAction::None:
        return;
    case ListenerAction::LeaveAlone:
        logLeftAlone(*listener, port);
        return;
    case ListenerAction::Kill:
        break;
    }
    if (listener->name)
        logf("[socks5] killing %s (pid=%d) occupying port %d", *listener->name, listener->pid, port);
    else
        logf("[socks5] killing pid=%d occupying port %d", listener->pid, port);
    // kill returns once the signal is sent, not when the process is gone, so the pause gives it
    // time to release the port. A failed kill is only logged, without a pause.
    if (::kill(listener->pid, SIGKILL) == 0)
        std::this_thread::sleep_for(helperTimings().pauseAfterKill);
    else
        logf("[socks5] failed to kill pid=%d on port %d", listener->pid, port);
}

} // namespace vorn::helper
