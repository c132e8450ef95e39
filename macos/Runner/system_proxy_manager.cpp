/*
 * Switches the system proxy on and off for the physical network services and clears it again at
 * launch and at the end. A change becomes networksetup command lines, which run side by side
 * through the tool; if a line fails, all the lines are applied again through the network
 * preferences. Questions go the other way round, to the preferences first and to the tool when
 * those give no answer. The clean-ups touch only a proxy that is enabled, on this machine and on
 * the configured port. The clean-up queue and the instance check are shared state under one mutex.
 */
#include "macos/Runner/system_proxy_manager.h"

#include "macos/Runner/network_setup_proxy.h"
#include "platform/change_note.h"
#include "platform/debug_log.h"
#include "platform/mac_path.h"
#include "platform/marker_folder.h"
#include "platform/numbers.h"
#include "platform/port_marker.h"
#include "platform/preferences_store.h"
#include "platform/single_instance.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vorn::host {
namespace {

constexpr size_t kMaxRunThreads = kSystemProxyRunThreads;

// The mutex guards both other members. It is held only to read or replace them, never while queued
// work or the check runs.
struct ManagerState {
    std::mutex mutex;
    std::unique_ptr<platform::DispatchQueue> cleanupQueue;
    std::function<bool()> runningInstanceCheck;
};

ManagerState &state()
{
    static ManagerState instance;
    return instance;
}

// Runs work and leaves the group however the work ends.
class GroupLeaver {
public:
    explicit GroupLeaver(platform::DispatchGroup &group) : _group(group) {}
    ~GroupLeaver() { _group.leave(); }
    GroupLeaver(const GroupLeaver &) = delete;
    GroupLeaver &operator=(const GroupLeaver &) = delete;

private:
    platform::DispatchGroup &_group;
};

// The first error of a run, written once under its lock.
class FirstError {
public:
    // Asked before each line, so a failure in one group also stops the others.
    bool isSet()
    {
        std::lock_guard lock(_mutex);
        return static_cast<bool>(_error);
    }
    void record(std::exception_ptr error)
    {
        std::lock_guard lock(_mutex);
        if (!_error)
            _error = std::move(error);
    }
    // Answers a copy and leaves the error in place; null means that no line failed.
    std::exception_ptr take()
    {
        std::lock_guard lock(_mutex);
        return _error;
    }

private:
    std::mutex _mutex;
    std::exception_ptr _error;
};

// The tool's output is dropped; a non-zero exit status arrives as an exception.
void runLine(const std::string &line)
{
    NetworkSetupProxy::runNetworkSetup(SystemProxyManager::splitNetworkSetupCommand(line));
}

// All three must hold. With 8080 expected, an enabled "localhost" at 8080 is ours; the same server
// at 8081, or switched off, is not.
bool isOurs(bool enabled, std::string_view server, int64_t port, int64_t expectedPort)
{
    return enabled && NetworkSetupProxy::isLocalServer(server) && port == expectedPort;
}

// One matching kind is enough, so a service whose web proxy was changed by hand still counts
// through its secure-web proxy.
bool settingsMatch(const ServiceProxySettings &settings, int64_t port)
{
    return isOurs(settings.webEnabled, settings.webServer, settings.webPort, port) ||
           isOurs(settings.secureEnabled, settings.secureServer, settings.securePort, port);
}

// The SOCKS reading of one service; a failure counts as no match.
bool socksMatches(const std::string &service, int64_t port)
{
    try {
        const auto socks = NetworkSetupProxy::parseProxyOutput(
            NetworkSetupProxy::runNetworkSetup({"-getsocksfirewallproxy", service}));
        return isOurs(socks.enabled, socks.server, socks.port, port);
    } catch (const std::exception &) {
        return false;
    }
}

// The groups through networksetup on a concurrent queue of that label, one task
// per group running its lines in order; the first failure, after which no
// further line starts, or null.
std::exception_ptr runGroupsSideBySide(const char *label, const std::vector<CommandGroup> &groups)
{
    // No groups still give one thread, as the lower bound is 1; more groups than kMaxRunThreads
    // wait for a free one.
    platform::ConcurrentQueue queue(label, std::clamp<size_t>(groups.size(), 1, kMaxRunThreads));
    platform::DispatchGroup group;
    FirstError firstError;
    for (const auto &lines : groups) {
        if (lines.empty())
            continue;
        // Entered before the task is queued; entered inside it, the wait below could return before
        // a task had begun.
        group.enter();
        // The references stay valid because this function waits for the whole group before it
        // returns. Lines already running in other groups when one fails are not cut short, so a
        // failed run may leave some services changed.
        queue.async([&group, &firstError, &lines] {
            GroupLeaver leaver(group);
            for (const auto &line : lines) {
                if (firstError.isSet())
                    return;
                try {
                    runLine(line);
                } catch (...) {
                    firstError.record(std::current_exception());
                    return;
                }
            }
        });
    }
    group.wait();
    return firstError.take();
}

bool defaultRunningInstanceCheck()
{
    return !SystemProxyManager::lockHeldByAnotherProcess(SystemProxyManager::runningInstanceLockFile());
}

// For steps whose failure must not stop the steps after them: any exception ends in the debug log.
template <typename F> void swallowing(const char *step, F &&work)
{
    try {
        work();
    } catch (const std::exception &error) {
        platform::debugLog(std::string("[SystemProxy] ") + step + " failed: " + error.what());
    } catch (...) {
        platform::debugLog(std::string("[SystemProxy] ") + step + " failed");
    }
}

} // namespace

SystemProxyManager &SystemProxyManager::shared()
{
    static SystemProxyManager instance;
    return instance;
}

// Created on first use under the lock. The reference holds until resetForTesting takes the queue
// away.
platform::DispatchQueue &SystemProxyManager::cleanupQueue()
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.cleanupQueue)
        s.cleanupQueue = std::make_unique<platform::DispatchQueue>(kSystemProxyCleanupQueueLabel);
    return *s.cleanupQueue;
}

void SystemProxyManager::resetForTesting()
{
    // Moved out under the lock but drained after it is released: a queued clean-up takes the same
    // mutex in isRunningInstance, and draining under the lock would block both for good.
    std::unique_ptr<platform::DispatchQueue> queue;
    {
        auto &s = state();
        std::lock_guard lock(s.mutex);
        queue = std::move(s.cleanupQueue);
        s.runningInstanceCheck = nullptr;
    }
    if (queue)
        queue->sync([] {});
}

// ---- the single-instance hook ----------------------------------------------

void SystemProxyManager::setRunningInstanceCheck(std::function<bool()> check)
{
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.runningInstanceCheck = std::move(check);
}

bool SystemProxyManager::isRunningInstance()
{
    // Copied under the lock and called outside it, so a check may itself use functions that take
    // this mutex. With no check set, the lock file decides.
    std::function<bool()> check;
    {
        auto &s = state();
        std::lock_guard lock(s.mutex);
        check = s.runningInstanceCheck;
    }
    try {
        return check ? check() : defaultRunningInstanceCheck();
    } catch (const std::exception &error) {
        // Unsure: leave the settings of a possibly running first instance alone.
        platform::debugLog(std::string("[SystemProxy] instance check failed: ") + error.what());
        return false;
    }
}

std::filesystem::path SystemProxyManager::runningInstanceLockFile()
{
    return platform::SingleInstanceGuard::temporaryDirectory() / kSingleInstanceLockName;
}

// Compares device and inode instead of names, since the table lists no paths. A file that cannot
// be looked up counts as not held.
bool SystemProxyManager::lockHeldByAnotherProcess(const std::filesystem::path &file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return false;
    // The kernel's table of held locks names the holder of flock, POSIX and
    // open-file-description locks ("-1" for the last, whose holder is unknown).
    std::ifstream locks("/proc/locks");
    std::string line;
    const auto self = static_cast<long>(::getpid());
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos)
            continue; // a waiter, not a holder
        // A line such as "1: FLOCK ADVISORY WRITE 1234 fd:01:5678 0 EOF" gives the pid 1234 and
        // the device text "fd:01:5678".
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, pidText, device;
        if (!(fields >> number >> kind >> advisory >> mode >> pidText >> device))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // Major and minor are hexadecimal, the inode decimal: "fd:01:5678" is major 253, minor 1,
        // inode 5678.
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
            continue;
        if (major != ::major(info.st_dev) || minor != ::minor(info.st_dev) || inode != info.st_ino)
            continue;
        // A holder that cannot be named, such as "-1", counts as another process. A lock of this
        // process does not end the search.
        const auto pid = platform::parseInteger(pidText);
        if (!pid || *pid != self)
            return true;
    }
    return false;
}

// ---- operations --------------------------------------------------------------

std::vector<std::string> SystemProxyManager::findPhysicalServices()
{
    // An empty result here means that the preferences gave no usable answer; the tool's listing
    // may then throw, and that reaches the caller.
    if (auto services = NetworkSetupProxy::listPhysicalNetworkServicesViaSCPreferences())
        return std::move(*services);
    return NetworkSetupProxy::listPhysicalNetworkServicesViaNetworkSetup();
}

// Each service gets a group of its own, because its lines must run in order, servers before
// states, while services do not depend on each other. Without a physical service it throws before
// anything has changed.
void SystemProxyManager::enable(const std::string &host, int64_t port)
{
    const auto services = findPhysicalServices();
    if (services.empty())
        throw NetworkSetupProxy::proxyError(kNoPhysicalServiceMessage);
    std::vector<CommandGroup> groups;
    groups.reserve(services.size());
    for (const auto &service : services)
        groups.push_back(ProxyCommandBuilder::enableCommands(service, host, port));
    try {
        runCommandGroups(groups);
    } catch (...) {
        const auto failure = std::current_exception();
        // The roll-back switches the proxies off on all physical services; it does not bring back
        // earlier settings. Its own failure is only logged, so the caller gets the first one.
        swallowing("roll-back", [this] { disable(); });
        std::rethrow_exception(failure);
    }
}

void SystemProxyManager::runCommandGroups(const std::vector<CommandGroup> &groups)
{
    // Null means that every line ran.
    if (!runViaNetworkSetupParallel(groups))
        return;
    // The preferences road takes one flat list and gets all the lines, including those the tool
    // had already carried out. Order within a service is kept.
    std::vector<std::string> lines;
    for (const auto &group : groups)
        lines.insert(lines.end(), group.begin(), group.end());
    // A run that no service took has set nothing: that is no success.
    const auto applied = runViaSCPreferences(lines);
    if (applied && (*applied > 0 || lines.empty()))
        return;
    throw NetworkSetupProxy::proxyError(kEnableFailedMessage);
}

// Having no physical service is no error here, unlike in enable: there is nothing to switch off.
void SystemProxyManager::disable()
{
    const auto services = findPhysicalServices();
    if (services.empty())
        return;
    std::vector<std::string> lines;
    for (const auto &service : services) {
        auto commands = ProxyCommandBuilder::disableCommands(service);
        lines.insert(lines.end(), commands.begin(), commands.end());
    }
    if (!runFlatViaNetworkSetup(lines))
        return;
    // Any count is accepted, even zero; only a run that gave no result leads to the exception.
    if (runViaSCPreferences(lines))
        return;
    throw NetworkSetupProxy::proxyError(kDisableFailedMessage);
}

std::exception_ptr SystemProxyManager::runViaNetworkSetupParallel(const std::vector<CommandGroup> &groups)
{
    return runGroupsSideBySide(kSystemProxyExecQueueLabel, groups);
}

// Each line becomes its own group, as switching one state off does not depend on another. Two
// services with three lines each make six groups that may run in any order.
std::exception_ptr SystemProxyManager::runFlatViaNetworkSetup(const std::vector<std::string> &lines)
{
    std::vector<CommandGroup> groups;
    groups.reserve(lines.size());
    for (const auto &line : lines)
        groups.push_back({line});
    return runGroupsSideBySide(kSystemProxyExecFlatQueueLabel, groups);
}

// Asks one service after another and stops at the first match. A service that cannot be read
// counts as no match, and so does a failed listing.
bool SystemProxyManager::isOurProxyActiveViaNetworkSetup(int64_t port)
{
    std::vector<std::string> services;
    try {
        services = findPhysicalServices();
    } catch (const std::exception &) {
        return false;
    }
    for (const auto &service : services) {
        try {
            if (settingsMatch(NetworkSetupProxy::readProxySettings(service), port))
                return true;
        } catch (const std::exception &) {
            // on to the SOCKS reading
        }
        if (socksMatches(service, port))
            return true;
    }
    return false;
}

bool SystemProxyManager::isOurProxyActive(int64_t port)
{
    // A "no" from the preferences is final; only a missing answer leads to the slower runs of the
    // tool.
    if (const auto answer = isOurProxyActiveViaSCPreferences(port))
        return *answer;
    return isOurProxyActiveViaNetworkSetup(port);
}

// Only reads and collects; the caller runs the lines. The services are read side by side, so their
// order in the result is the order in which they finish.
std::vector<std::string> SystemProxyManager::collectStaleLocalhostDisableCommandsViaNetworkSetup(int64_t expectedPort)
{
    std::vector<std::string> services;
    try {
        services = findPhysicalServices();
    } catch (const std::exception &) {
        return {};
    }
    platform::ConcurrentQueue queue(kSystemProxyScanQueueLabel, std::clamp<size_t>(services.size(), 1, kMaxRunThreads));
    platform::DispatchGroup group;
    std::mutex lock;
    std::vector<std::string> lines;
    for (const auto &service : services) {
        group.enter();
        queue.async([&, service] {
            GroupLeaver leaver(group);
            bool matched = false;
            try {
                matched = settingsMatch(NetworkSetupProxy::readProxySettings(service), expectedPort);
            } catch (const std::exception &) {
            }
            // The SOCKS reading runs in every case.
            matched = socksMatches(service, expectedPort) || matched;
            if (!matched)
                return;
            // One match switches off all three kinds: a service found only by its SOCKS proxy
            // loses its web and secure-web proxies too. The lines go in as one block under the
            // lock, so those of a service stay together.
            const auto commands = ProxyCommandBuilder::disableCommands(service);
            std::lock_guard guard(lock);
            lines.insert(lines.end(), commands.begin(), commands.end());
        });
    }
    group.wait();
    return lines;
}

std::vector<std::string> SystemProxyManager::collectStaleLocalhostDisableCommands(int64_t expectedPort)
{
    // An empty list is an answer as well, meaning nothing to clear; the tool is not asked then.
    if (auto lines = collectStaleLocalhostDisableCommandsViaSCPreferences(expectedPort))
        return std::move(*lines);
    return collectStaleLocalhostDisableCommandsViaNetworkSetup(expectedPort);
}

// Unlike disable, it touches only the services that match, and a failure of both roads is not
// reported to the caller.
void SystemProxyManager::clearStaleLocalhostProxyIfNeeded()
{
    swallowing("stale clean-up", [this] {
        const auto lines = collectStaleLocalhostDisableCommands(readConfiguredProxyPort());
        if (lines.empty())
            return;
        if (!runFlatViaNetworkSetup(lines))
            return;
        runViaSCPreferences(lines);
    });
}

void SystemProxyManager::clearOnLaunch()
{
    // Comes before any change: a second instance must not switch off the proxy that the first one
    // is using.
    if (!isRunningInstance()) {
        platform::debugLog("[SystemProxy] another instance runs; launch clean-up skipped");
        return;
    }
    swallowing("removing the backup key", [] { platform::PreferencesStore::open()->remove(kSystemProxyBackupKey); });
    // This step switches off every physical service if one of them matches. The scan after it
    // looks at each service again, which gives those still matching a second chance when this step
    // has failed.
    swallowing("launch clean-up", [this] {
        if (isOurProxyActive(readConfiguredProxyPort()))
            disable();
    });
    clearStaleLocalhostProxyIfNeeded();
}

void SystemProxyManager::clearOnLaunchAsync()
{
    cleanupQueue().async([] { shared().clearOnLaunch(); });
}

// Does nothing when the proxy in force has another server or port, so a proxy the user has set
// meanwhile stays. It does not check for another instance itself.
void SystemProxyManager::restoreIfNeeded()
{
    swallowing("restore", [this] {
        if (isOurProxyActive(readConfiguredProxyPort()))
            disable();
    });
}

// Adds the instance check, so that the end of a second instance leaves the first one's proxy on.
void SystemProxyManager::restoreAtTermination()
{
    if (isRunningInstance())
        restoreIfNeeded();
}

void SystemProxyManager::restoreIfNeededAsync()
{
    // On the serial queue it runs after a launch clean-up that is still waiting or running.
    cleanupQueue().async([] { shared().restoreAtTermination(); });
}

int64_t SystemProxyManager::readConfiguredProxyPort()
{
    // Only a marker that nobody but this program's user and root can have put
    // there names the port of our proxy: the clean-ups switch off what they take
    // for ours, and another user's file must not make them take a proxy of this
    // user's for ours, or ours for someone else's.
    const std::filesystem::path marker = platform::macPath(kProxyPortMarkerPath);
    const platform::MarkerFolder folder(marker.parent_path(), ::geteuid());
    std::string refusal;
    const auto look = folder.port(marker.filename().c_str(), &refusal);
    // Puts the folder's doubt before the marker's own refusal, so the log line can name both.
    refusal.insert(0, folder.doubt());
    static platform::ChangeNote said;
    if (said.changed(refusal))
        platform::debugLog("[SystemProxy] the port marker does not count (" + refusal +
                           "); the clean-ups use the default port " + std::to_string(kDefaultSystemProxyPort));
    // Any state other than usable gives the default port, so callers get a number in every case.
    return look.state == platform::PortMarker::State::Usable ? look.port : kDefaultSystemProxyPort;
}

// Undoes the builder's quoting. In -setwebproxystate 'Guest'\''s LAN' off, the quote closes after
// Guest, the escaped quote is added, and a new quote keeps the space, giving three arguments with
// "Guest's LAN" in the middle.
std::vector<std::string> SystemProxyManager::splitNetworkSetupCommand(std::string_view line)
{
    const std::string_view prefix = kNetworkSetupCommandPrefix;
    // A line without the prefix comes back whole, as one argument.
    if (!line.starts_with(prefix))
        return {std::string(line)};
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    const auto rest = line.substr(prefix.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // Only outside quotes does a backslash escape a quote; elsewhere it is an ordinary
        // character.
        if (!quoted && c == '\\' && i + 1 < rest.size() && rest[i + 1] == '\'') {
            current += '\'';
            ++i;
        } else if (c == '\'') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            // Several spaces in a row therefore add no empty arguments.
            if (!current.empty())
                arguments.push_back(std::move(current));
            // A moved-from string has no promised content, so it is emptied before the next
            // argument.
            current.clear();
        } else {
            current += c;
        }
    }
    // The last argument has no space after it to end it.
    if (!current.empty())
        arguments.push_back(std::move(current));
    return arguments;
}

} // namespace vorn::host
