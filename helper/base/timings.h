// Every duration of the helper, in one value. The defaults are the real ones;
// tests install shrunk values with ScopedHelperTimings.
#pragma once

#include "platform/timings.h"

#include <chrono>

namespace vorn::helper {

using std::chrono::milliseconds;

struct Timings {
    // Service shell.
    milliseconds pauseAfterStop{500};       // install: after stopping a running job
    milliseconds pauseAfterUninstall{1000}; // install: after removing an existing job
    milliseconds installRetryUnit{1000};    // install: the k-th failed attempt waits k units
    milliseconds reportFlushOnPanic{3000};  // error reports flushed before an uncaught error goes on
    milliseconds reportFlushOnExit{2000};   // error reports flushed when the command line returns

    // Tool runs: a run that takes longer is killed with its process group.
    milliseconds networksetupTimeout{5000};
    milliseconds scutilTimeout{5000};
    milliseconds routeToolTimeout{5000};  // ifconfig, route, netstat
    milliseconds otherToolTimeout{10000}; // launchctl, the split-route script, anything else
    // Once the daemon stops, every tool run ends by then (later runs are refused).
    milliseconds stopBound{8000};

    // Session supervisor.
    milliseconds monitorTick{500};
    milliseconds monitorStopWait{2000}; // how long stopping waits for the loop to end
    milliseconds pauseAfterKill{200};   // after killing a foreign listener
    milliseconds physicalNetworkWaitLogEvery{30000};
    milliseconds leaveListenerAloneLogEvery{30000}; // a listener that may not be killed
    // The recorded user's sockets with nobody of that user behind them are
    // looked at again after this, doubled with each look up to ownerLookRetryMost
    // (a look walks the descriptors of every process of that user).
    milliseconds ownerLookRetryFirst{1000};
    milliseconds ownerLookRetryMost{60000};

    // System proxy and its watcher.
    milliseconds systemProxyApplyingHold{500};
    milliseconds systemProxyWatchDebounce{400};
    milliseconds systemProxyWatchRetry{2000};
    milliseconds shutdownApplyWait{3000}; // the shutdown clean-up waits this long for an apply in progress

    // Routes.
    milliseconds staleDefaultRouteLogEvery{30000};

    // TUN device and engine.
    milliseconds tunCreateRetryDelay{500};
    milliseconds tunReadyTimeout{5000};
    milliseconds tunReadyPoll{100};
    milliseconds tunConfigLogEvery{2000};
};

inline const Timings &helperTimings()
{
    return platform::timings<Timings>();
}

using ScopedHelperTimings = platform::ScopedTimings<Timings>;

} // namespace vorn::helper
