// The UI code's client of the host's system-proxy switch ("vornapp/system_proxy")
// and the holder of the one local proxy port of the UI code.
//
// Mutations ("enable", "disable", "restoreIfNeeded", "clearOnLaunch") run
// strictly one after the other: each waits for the previous one to finish,
// whatever its outcome. A failure caused by missing network rights (code
// "enable_failed" or "disable_failed" with a message naming the permission, the
// preferences session or networksetup) starts a back-off: for 60 s "enable",
// "disable" and "restoreIfNeeded" return at once without reaching the host. The
// back-off is checked when an operation is called, not when its turn comes.
// "clearOnLaunch" and "isActive" ignore the back-off; "isActive" is not queued.
#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace vorn::platform {
class BinaryMessenger;
}

namespace vorn::app {

inline constexpr const char *kSystemProxyChannel = "vornapp/system_proxy";
inline constexpr const char *kLocalProxyHost = "127.0.0.1";

class SystemProxy {
public:
    // The local proxy port (7897 until initialize or setPort).
    static int port();

    // Loads the port from the preferences and syncs the port marker.
    static void initialize();
    // Keeps the port and saves it (which also syncs the marker); a value outside
    // 1 to 65535 counts as the default 7897.
    static void setPort(int port);

    static QCoro::Task<> enable();
    static QCoro::Task<> disable();
    static QCoro::Task<> restoreIfNeeded();
    static QCoro::Task<> clearOnLaunch();
    // The host's answer for the current port; a null answer is false.
    static QCoro::Task<bool> isActive();

    static bool isPermissionBlocked();
    static void clearPermissionBackoff();

    // Whether a channel failure counts as missing network rights.
    static bool isPermissionFailure(std::exception_ptr error);

    // The messenger to send on (the UI end by default).
    static void setMessenger(platform::BinaryMessenger *messenger);
    // Port 7897, empty queue, no back-off. For tests.
    static void resetForTesting();
};

} // namespace vorn::app
