// The desktop settings (TUN mode, tray icon, connect at launch, allow LAN,
// automatic system proxy, local proxy port) with their defaults and stored forms,
// and the marker files that mirror three of them for the helper and the host in
// the shared directory "/Library/Application Support/vornapp" (through macPath):
//   isTunMode            empty; exists exactly when TUN mode is on
//   disabledSystemProxy  empty; exists exactly when the automatic system proxy is off
//   port                 decimal digits, no line end; exists exactly when the port is not 7897
// Markers are created without following links (O_CREAT|O_EXCL|O_NOFOLLOW) and
// "port" is replaced by renaming a temporary file of the same folder over it.
// An entry that would not count as a marker (not a regular file of this user's
// or root's) is replaced, not kept. A missing shared folder is made with mode
// 755. A failed sync is said on standard error and, once while the same
// failure lasts, in the log file.
//
// Loads answer their default when the store is unavailable and throw
// PreferencesError (typeMismatch) for a value of another type; saves do nothing
// without a store and pass a failed write on; syncs never fail.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vorn::app {

inline constexpr const char *kPrefTunEnabled = "desktop_tun_enabled";
inline constexpr const char *kPrefLegacyWintunEnabled = "windows_wintun_enabled";
inline constexpr const char *kPrefTrayIconVisible = "desktop_tray_icon_visible";
inline constexpr const char *kPrefAutoConnectOnLaunch = "desktop_auto_connect_on_launch";
inline constexpr const char *kPrefAllowLanEnabled = "desktop_allow_lan_enabled";
inline constexpr const char *kPrefSystemProxyAutoEnabled = "desktop_system_proxy_auto_enabled";
inline constexpr const char *kPrefProxyPort = "proxy_port";
inline constexpr const char *kPrefProxyMode = "proxy_mode";
inline constexpr const char *kPrefCustomRoutingRules = "custom_routing_rules";

inline constexpr int kDefaultProxyPort = 7897;
inline constexpr const char *kSharedMarkerDirectory = "/Library/Application Support/vornapp";
inline constexpr const char *kMarkerIsTunMode = "isTunMode";
inline constexpr const char *kMarkerDisabledSystemProxy = "disabledSystemProxy";
inline constexpr const char *kMarkerPort = "port";
inline constexpr const char *kMarkerLegacyTun = "tun";

// A port outside 1..65535 counts as the default 7897 (the host reads the
// marker by the same rule).
int normalizedProxyPort(int64_t port);

class DesktopPrefs {
public:
    static bool loadTunEnabled();
    static bool loadTrayIconVisible();
    static bool loadAutoConnectOnLaunch();
    static bool loadAllowLanEnabled();
    static bool loadSystemProxyAutoEnabled();
    static int loadProxyPort();

    static void saveTrayIconVisible(bool visible);
    static void saveAutoConnectOnLaunch(bool enabled);
    static void saveAllowLanEnabled(bool enabled);
    // Also syncs disabledSystemProxy.
    static void saveSystemProxyAutoEnabled(bool enabled);
    // Also syncs port. An invalid port is saved as the default.
    static void saveProxyPort(int port);

    static void syncIsTunModeMarker(bool enabled);
    static void syncDisabledSystemProxyMarker(bool autoEnabled);
    static void syncPortMarker(int port);
    // All three markers again: the two switches' from the settings (left as
    // they are without a store, as at launch) and the port as given (the one
    // in use). What the helper needs after its install, which leaves the
    // markers folder empty.
    static void syncAllMarkers(int port);
    // Moves markers of older releases (per-user folder and its "Core") into the
    // shared directory; runs at most once per process.
    static void migrateLegacyCoreMarkerFiles();

    // The shared directory of the markers (macPath of kSharedMarkerDirectory).
    static std::filesystem::path sharedMarkerDirectory();
    // Lets the migration run again. For tests.
    static void resetForTesting();
};

} // namespace vorn::app
