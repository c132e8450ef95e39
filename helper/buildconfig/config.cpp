#include "helper/buildconfig/config.h"

#include "helper/base/format.h"
#include "helper/buildconfig/config_path.h"
#include "platform/mac_path.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::helper::buildconfig {
namespace {

std::mutex &settingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<BuildSettings> &overrideSettings()
{
    static std::unique_ptr<BuildSettings> value;
    return value;
}

std::string trimmed(const std::string &text)
{
    return std::string(trimSpace(text));
}

// A whole decimal number without sign, or nothing.
std::optional<long long> parsePort(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Past any port: keep the value out of range without overflowing.
        value = std::min<long long>(value * 10 + (c - '0'), 1LL << 40);
    }
    return value;
}

// More than any port with blanks around it needs; a longer file is not a port.
constexpr size_t kPortFileLimit = 64;

} // namespace

BuildSettings BuildSettings::built()
{
    return BuildSettings{
        VORN_HELPER_PRODUCT_NAME,   VORN_HELPER_PRODUCT_SLUG,   VORN_HELPER_SERVICE_NAME,
        VORN_HELPER_DISPLAY_NAME,   VORN_HELPER_DESCRIPTION,    VORN_HELPER_TUN_IPV4,
        VORN_HELPER_DATA_DIR_NAME,  VORN_HELPER_LISTEN_PORT,    VORN_HELPER_FORCE_TUN_MODE,
        VORN_HELPER_CONFIG_PATH,    VORN_HELPER_SENTRY_DSN,
    };
}

BuildSettings settings()
{
    std::lock_guard lock(settingsMutex());
    if (overrideSettings())
        return *overrideSettings();
    return BuildSettings::built();
}

ScopedBuildSettings::ScopedBuildSettings(const BuildSettings &values)
{
    std::lock_guard lock(settingsMutex());
    overrideSettings() = std::make_unique<BuildSettings>(values);
}

ScopedBuildSettings::~ScopedBuildSettings()
{
    std::lock_guard lock(settingsMutex());
    overrideSettings().reset();
}

std::filesystem::path DataDir()
{
    const auto values = settings();
    const std::string configPath = trimmed(values.ConfigPath);
    const std::string programData = platform::macPath(kProgramDataDir).string();
    if (configPath.empty())
        return cleanPath(programData + "/" + trimmed(values.DataDirName));
    return expandConfigPath(configPath, programData, appDataDir());
}

bool validListenPort(long long port)
{
    return port >= 1 && port <= 65535;
}

int defaultListenPort()
{
    const auto port = parsePort(trimSpace(settings().DefaultListenPort));
    if (!port || !validListenPort(*port))
        return fallbackListenPort;
    return static_cast<int>(*port);
}

std::optional<int> listenPortFromFile(const std::filesystem::path &file)
{
    // The folder is writable by the desktop user: no links, no blocking on a FIFO,
    // regular files only, and never more than a few dozen bytes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<int> port;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[kPortFileLimit + 1];
        size_t filled = 0;
        while (filled < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<size_t>(n);
        }
        if (filled <= kPortFileLimit) {
            const auto value = parsePort(trimSpace(std::string_view(buffer, filled)));
            if (value && validListenPort(*value))
                port = static_cast<int>(*value);
        }
    }
    ::close(fd);
    return port;
}

int ListenPort()
{
    if (const auto port = listenPortFromFile(DataDir() / kPortMarker))
        return *port;
    return defaultListenPort();
}

std::string ListenPortStr()
{
    return std::to_string(ListenPort());
}

std::string joinHostPort(std::string_view host, std::string_view port)
{
    std::string out;
    if (host.find(':') != std::string_view::npos)
        out.append("[").append(host).append("]");
    else
        out.append(host);
    out.append(":").append(port);
    return out;
}

std::string ListenAddr()
{
    return joinHostPort(kListenHost, ListenPortStr());
}

std::string SOCKS5ProxyURL()
{
    return "socks5://" + ListenAddr();
}

bool markerPresent(const char *name)
{
    struct stat info {};
    return ::stat((DataDir() / name).c_str(), &info) == 0;
}

bool forceTunModeEnabled()
{
    return toLower(trimSpace(settings().ForceTunMode)) == "true";
}

bool TunDisabled()
{
    return markerPresent(kTunDisabledMarker);
}

bool SystemProxyDisabled()
{
    return markerPresent(kSystemProxyDisabledMarker);
}

bool IsTunMode()
{
    if (forceTunModeEnabled())
        return !TunDisabled();
    return markerPresent(kTunModeMarker);
}

std::string TunIPv4Prefix()
{
    const std::string address = trimmed(settings().DarwinTunIPv4);
    const auto first = address.find('.');
    if (first == std::string::npos)
        return address;
    const auto second = address.find('.', first + 1);
    return address.substr(0, second);
}

std::string DarwinSCServicePrefix()
{
    return trimmed(settings().ProductSlug) + "-helper-";
}

} // namespace vorn::helper::buildconfig
