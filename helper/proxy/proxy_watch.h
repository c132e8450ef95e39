// The watcher of the network preferences: every change of the preferences file
// restarts a 400 ms debounce, after which the system proxy is reconciled with
// what the supervisor wants. The watcher never applies anything itself: it
// starts the supervisor's proxy runs, which go to new threads.
#pragma once

#include "helper/base/error.h"
#include "helper/base/stop_signal.h"
#include "helper/base/thread_group.h"

#include <filesystem>
#include <functional>

namespace vorn::helper {

// What the watcher needs of the supervisor.
class ProxySupervision {
public:
    virtual ~ProxySupervision() = default;
    // proxyActive, read under the supervisor's state lock.
    virtual bool proxyActiveUnderStateLock() = 0;
    // The latest decision wants the system proxy (the product listens and the
    // disabledSystemProxy marker is absent).
    virtual bool proxyWanted() = 0;
    // Starts a proxy run in a new thread and returns at once.
    virtual void startSystemProxyRun(bool enable, bool clearKnownOurs) = 0;
};

enum class ReconcileOutcome {
    OwnChange, // the applying flag was set: the change is the helper's own
    Clear,     // the proxy is not wanted: a clear run started
    Apply,     // the proxy is wanted: an apply run started
    Nothing,   // active, but the latest decision no longer wants it
};

ReconcileOutcome reconcileSystemProxyFromWatch(ProxySupervision &supervision);

// One watch of the file until it is deleted, renamed or revoked (no error),
// stop closes (no error), or the watch fails (its error). Every change calls
// onChange; onOpened, when given, is called once the watch is in place.
MaybeError watchDarwinPrefsFile(const std::filesystem::path &file, const StopSignal &stop,
                                const std::function<void()> &onChange, const std::function<void()> &onOpened = {});

struct SystemProxyWatcherOptions {
    // The preferences file; empty: the system's, under the simulated root.
    std::filesystem::path file;
    // Told the outcome of every reconcile, and each time a watch is in place (tests).
    std::function<void(ReconcileOutcome)> onReconcile;
    std::function<void()> onWatching;
};

// Starts the watcher in a thread of the group; it ends when stop closes.
void startSystemProxyWatcher(const StopSignalPtr &stop, ProxySupervision &supervision, ThreadGroup &threads,
                             SystemProxyWatcherOptions options = {});

} // namespace vorn::helper
