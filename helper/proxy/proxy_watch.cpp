// The watcher's loop, its debounce and the reconcile.
#include "helper/proxy/proxy_watch.h"

#include "helper/base/log.h"
#include "helper/base/timer.h"
#include "helper/base/timings.h"
#include "helper/proxy/proxy_common.h"
#include "platform/mac_path.h"
#include "platform/network_config.h"

#include <mutex>

namespace vorn::helper {
namespace {

// Every change restarts the timer; it fires once, debounce after the last.
class Debounce {
public:
    explicit Debounce(std::function<void()> fire) : _fire(std::move(fire)) {}
    ~Debounce() { stop(); }

    void change()
    {
        // Changes come from the watcher's thread, and the lock keeps the stop and the start
        // together as one restart. With a 400 ms debounce, changes at 0, 100 and 250 ms give a
        // single call at about 650 ms.
        std::lock_guard lock(_mutex);
        _timer.stop();
        _timer.start(helperTimings().systemProxyWatchDebounce, _fire);
    }

    void stop()
    {
        std::lock_guard lock(_mutex);
        _timer.stop();
    }

private:
    std::function<void()> _fire;
    std::mutex _mutex;
    OneShotTimer _timer;
};

void watchSystemProxySettings(const std::filesystem::path &file, const StopSignal &stop,
                              const std::function<void()> &onChange, const std::function<void()> &onOpened)
{
    while (!stop.closed()) {
        // A watch that ends without an error means the file was replaced or stop closed. In the
        // first case the loop opens the path again at once, to follow the new file; only a failure
        // waits before the next try.
        if (auto error = watchDarwinPrefsFile(file, stop, onChange, onOpened)) {
            if (stop.closed())
                return;
            logf("[proxy] network prefs watch failed: %v; retrying", *error);
            if (stop.waitFor(helperTimings().systemProxyWatchRetry))
                return;
        }
    }
}

} // namespace

ReconcileOutcome reconcileSystemProxyFromWatch(ProxySupervision &supervision)
{
    // Has to come first: an apply writes the same preferences file, and without this test each run
    // would set off the next. The flag outlasts a run by 500 ms, so a change made at its very end,
    // reconciled after 400 ms, still finds it set.
    if (systemProxyApplying())
        return ReconcileOutcome::OwnChange;
    if (!supervision.proxyActiveUnderStateLock()) {
        supervision.startSystemProxyRun(false, false);
        return ReconcileOutcome::Clear;
    }
    if (supervision.proxyWanted()) {
        supervision.startSystemProxyRun(true, false);
        return ReconcileOutcome::Apply;
    }
    return ReconcileOutcome::Nothing;
}

// The supervisor is captured by reference and must outlive the thread. The stop signal and the
// options are kept by the thread's own function object, which the debounce callback refers to.
void startSystemProxyWatcher(const StopSignalPtr &stop, ProxySupervision &supervision, ThreadGroup &threads,
                             SystemProxyWatcherOptions options)
{
    if (options.file.empty())
        options.file = platform::macPath(platform::kNetworkPreferencesPath);
    threads.spawn([stop, &supervision, options = std::move(options)] {
        // The reconcile runs in the debounce timer's thread; the timer (and with
        // it a reconcile in progress) ends before the watcher's thread does.
        Debounce debounce([&supervision, &options] {
            const auto outcome = reconcileSystemProxyFromWatch(supervision);
            if (options.onReconcile)
                options.onReconcile(outcome);
        });
        watchSystemProxySettings(
            options.file, *stop, [&debounce] { debounce.change(); }, options.onWatching);
        debounce.stop();
    });
}

} // namespace vorn::helper
