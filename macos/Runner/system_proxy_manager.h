// Points the web and secure-web proxies of every physical network service at
// the core's local listener, switches them off again, tells whether a proxy of
// ours is set, and clears one that an earlier run left behind.
//
// Every change has two roads: networksetup command lines, many at once (one task
// per service when enabling, one per line when disabling), and, when that fails
// in any way, the very same lines applied to the network preferences in one
// locked transaction. Reads ask the network preferences first and fall back to
// the tool. A proxy is ours when it is enabled with the server "127.0.0.1" or
// "localhost" (any letter case) and the expected port; the manager remembers
// nothing of what it set and keeps no lock of its own, so runs from the handler
// queue, the clean-up queue and the tunnel queue may overlap. Each run blocks its
// calling thread until its own tasks have ended.
#pragma once

#include "platform/dispatch/dispatch_queue.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

inline constexpr const char *kSystemProxyCleanupQueueLabel = "vornapp.system.proxy.cleanup";
inline constexpr const char *kSystemProxyExecQueueLabel = "vornapp.system.proxy.exec";
inline constexpr const char *kSystemProxyExecFlatQueueLabel = "vornapp.system.proxy.exec.flat";
inline constexpr const char *kSystemProxyScanQueueLabel = "vornapp.system.proxy.scan";
inline constexpr const char *kProxyPortMarkerPath = "/Library/Application Support/vornapp/port";
inline constexpr const char *kSystemProxyBackupKey = "vornapp.system_proxy.backup";
inline constexpr int64_t kDefaultSystemProxyPort = 7897;
// Concurrent tasks of one run at most; more wait for a free thread.
inline constexpr size_t kSystemProxyRunThreads = 32;
// The single-instance guard's lock file in the temporary folder.
inline constexpr const char *kSingleInstanceLockName = "vornapp.pid.lock";

// The failures the channel shows; the two fixed ones carry "网络权限", which the
// UI code's permission back-off looks for.
inline constexpr const char *kNoPhysicalServiceMessage = "未找到可用的物理网络服务";
inline constexpr const char *kEnableFailedMessage = "设置系统代理失败，请检查网络权限";
inline constexpr const char *kDisableFailedMessage = "清理系统代理失败，请检查网络权限";

// The four enable lines of one service, run in their order.
using CommandGroup = std::vector<std::string>;

class SystemProxyManager {
public:
    static SystemProxyManager &shared();
    // The serial queue of the clean-ups, created on first use.
    static platform::DispatchQueue &cleanupQueue();

    // Sets host:port on the web and secure-web proxies of every physical service
    // and switches both on. On failure the roll-back (disable) has run. Throws
    // SystemProxyError, or std::system_error when networksetup cannot start.
    void enable(const std::string &host, int64_t port);
    // Switches the web, secure-web and SOCKS proxies of every physical service
    // off, whatever they pointed at. No physical service is success. Throws as enable.
    void disable();
    // The launch clean-up: drops the backup key of the user defaults, disables
    // when a proxy of ours is set at the configured port, then clears stale
    // lines. Never fails. Does nothing while another instance of the program runs.
    void clearOnLaunch();
    void clearOnLaunchAsync();
    // Disables when a proxy of ours is still set at the configured port. Never fails.
    void restoreIfNeeded();
    // The restore step of the termination road: restoreIfNeeded, unless another
    // instance runs (like the launch clean-up). Never fails.
    void restoreAtTermination();
    // restoreAtTermination queued on the clean-up queue.
    void restoreIfNeededAsync();
    // Is a proxy of ours set on any physical service at the port? The
    // preferences first, the tool when they give no answer. Never fails.
    bool isOurProxyActive(int64_t port);

    // The decimal port of the marker file when the marker counts for this
    // program's user (platform::MarkerFolder: a real folder of root's or
    // this user's that nobody else can write, a regular file of theirs); 7897
    // otherwise. Why a marker that is there does not count is said once per
    // change of the reason.
    static int64_t readConfiguredProxyPort();
    // The arguments of a command line as the builder quoted them (without the
    // tool); a line without the tool's prefix comes back as one element.
    static std::vector<std::string> splitNetworkSetupCommand(std::string_view line);

    // The launch clean-ups run only in the instance of the program that goes on:
    // the check answers whether this process is that instance. The default one
    // answers false only while another process holds the single-instance lock
    // file (runningInstanceLockFile()), which the first instance's guard keeps
    // locked for its life.
    static void setRunningInstanceCheck(std::function<bool()> check);
    static bool isRunningInstance();
    // $TMPDIR (else $TEMP, else $TMP, else /tmp, one trailing "/" removed)/vornapp.pid.lock.
    static std::filesystem::path runningInstanceLockFile();
    // True when a process other than this one holds a lock (flock or POSIX
    // record lock) on the file; false when the file is missing or unlocked.
    static bool lockHeldByAnotherProcess(const std::filesystem::path &file);

    // Waits for the clean-up queue, drops it and restores the default check. For tests.
    static void resetForTesting();

    // ---- the roads one by one (private to the manager's work; open for tests) ----

    // The groups through networksetup, one task per group; the first failure,
    // after which no further line starts, or null.
    std::exception_ptr runViaNetworkSetupParallel(const std::vector<CommandGroup> &groups);
    // The lines through networksetup, one task per line; as above.
    std::exception_ptr runFlatViaNetworkSetup(const std::vector<std::string> &lines);
    // The tool road, then the preferences road with all lines; throws
    // SystemProxyError(kEnableFailedMessage) when both fail.
    void runCommandGroups(const std::vector<CommandGroup> &groups);
    // The lines applied to the network preferences in one locked transaction;
    // the number of lines that a service took, or nothing on failure (then
    // nothing is committed).
    std::optional<size_t> runViaSCPreferences(const std::vector<std::string> &lines);
    // Yes, no, or nothing when the network preferences cannot be read.
    std::optional<bool> isOurProxyActiveViaSCPreferences(int64_t port);
    bool isOurProxyActiveViaNetworkSetup(int64_t port);
    // The disable lines of every named physical service with a proxy of ours.
    std::optional<std::vector<std::string>> collectStaleLocalhostDisableCommandsViaSCPreferences(int64_t expectedPort);
    std::vector<std::string> collectStaleLocalhostDisableCommandsViaNetworkSetup(int64_t expectedPort);
    // The preferences scan; the tool's when the preferences give no answer.
    std::vector<std::string> collectStaleLocalhostDisableCommands(int64_t expectedPort);
    void clearStaleLocalhostProxyIfNeeded();

private:
    SystemProxyManager() = default;
    // The preferences listing, else the tool's (whose failure passes on).
    static std::vector<std::string> findPhysicalServices();
};

} // namespace vorn::host
