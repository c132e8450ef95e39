// Keeps one instance of the application running. A later launch asks the
// running instance to show its window and then ends with exit code 0; when that
// request fails it goes on as an instance of its own.
#pragma once

#include <QCoroTask>

namespace vorn::platform {
class SingleInstanceGuard;
}

namespace vorn::app {

inline constexpr const char *kSingleInstanceName = "vornapp";

class DesktopSingleInstance {
public:
    // True when this process goes on as the running instance. Otherwise the
    // application's exit with code 0 has been requested and the caller stops.
    // Stale registration and lock files are removed first when pgrep lists no
    // other process named vornapp.
    static QCoro::Task<bool> ensureFirstInstanceOrExit();

    // The guard of this process, once registered (nullptr before).
    static platform::SingleInstanceGuard *guard();
    // Releases the guard. For tests.
    static void resetForTesting();
};

} // namespace vorn::app
