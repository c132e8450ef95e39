// The helper's build settings and everything derived from them: the data
// directory, the local proxy port and address, the marker files and the TUN
// address prefix. Nothing is cached: every call reads the file system afresh,
// so any thread may call these at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::helper::buildconfig {

// Text values fixed when the program is built (see helper/CMakeLists.txt); each
// is trimmed where it is read.
struct BuildSettings {
    std::string ProductName;
    std::string ProductSlug;
    std::string ServiceName;
    std::string ServiceDisplayName;
    std::string ServiceDescription;
    std::string DarwinTunIPv4;
    std::string DataDirName;
    std::string DefaultListenPort;
    std::string ForceTunMode;
    std::string ConfigPath;
    std::string SentryDSN; // empty: error reports off

    // The values this program was built with.
    static BuildSettings built();
};

// The settings in force (the built ones unless a test replaced them).
BuildSettings settings();

// Replaces the settings while alive (for tests).
class ScopedBuildSettings {
public:
    explicit ScopedBuildSettings(const BuildSettings &values);
    ~ScopedBuildSettings();
    ScopedBuildSettings(const ScopedBuildSettings &) = delete;
    ScopedBuildSettings &operator=(const ScopedBuildSettings &) = delete;
};

inline constexpr int fallbackListenPort = 57777;
inline constexpr const char *kListenHost = "127.0.0.1";

// Marker files in the data directory.
inline constexpr const char *kPortMarker = "port";
inline constexpr const char *kTunModeMarker = "isTunMode";
inline constexpr const char *kSystemProxyDisabledMarker = "disabledSystemProxy";
inline constexpr const char *kTunDisabledMarker = "disabledTun";

// The shared data directory, where this machine keeps it (under the simulated
// root when there is one); with the defaults "/Library/Application Support/vornapp".
std::filesystem::path DataDir();

int ListenPort();
std::string ListenPortStr();
std::string ListenAddr();
std::string SOCKS5ProxyURL();
bool IsTunMode();
bool SystemProxyDisabled();
bool TunDisabled();
std::string TunIPv4Prefix();
std::string DarwinSCServicePrefix();

// DefaultListenPort parsed, or fallbackListenPort when it is not a port.
int defaultListenPort();
bool forceTunModeEnabled();
// Whether the marker's metadata can be read (a directory of that name counts).
bool markerPresent(const char *name);

// The host and port joined by ":"; a host with a colon goes in square brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

} // namespace vorn::helper::buildconfig
