/*
 * Answers where the helper keeps its data, which port and address it uses and whether TUN mode is
 * on. The answers start from settings(), a copy of the built or test values, and some also depend
 * on files under DataDir(), whose place itself comes from those settings. A marker file counts by
 * its presence, except the port marker, whose content is read.
 */
#include "helper/buildconfig/config.h"

#include "helper/base/format.h"
#include "helper/buildconfig/config_path.h"
#include "platform/mac_path.h"
#include "platform/numbers.h"
#include "platform/port_marker.h"
#include "platform/replaceable.h"

#include <memory>
#include <sys/stat.h>

namespace vorn::helper::buildconfig {
namespace {

std::shared_ptr<BuildSettings> builtSettings()
{
    return std::make_shared<BuildSettings>(BuildSettings::built());
}

using SettingsSeam = platform::Replaceable<BuildSettings, builtSettings>;

std::string trimmed(const std::string &text)
{
    return std::string(trimSpace(text));
}

} // namespace

BuildSettings BuildSettings::built()
{
    // Filled by position, in the order of the struct's fields: two texts swapped here would still
    // compile, as every field is a string.
    return BuildSettings{
        VORN_HELPER_PRODUCT_NAME,   VORN_HELPER_PRODUCT_SLUG, VORN_HELPER_SERVICE_NAME,  VORN_HELPER_DISPLAY_NAME,
        VORN_HELPER_DESCRIPTION,    VORN_HELPER_TUN_IPV4,     VORN_HELPER_DATA_DIR_NAME, VORN_HELPER_LISTEN_PORT,
        VORN_HELPER_FORCE_TUN_MODE, VORN_HELPER_CONFIG_PATH,  VORN_HELPER_SENTRY_DSN,
    };
}

BuildSettings settings()
{
    return *SettingsSeam::current();
}

ScopedBuildSettings::ScopedBuildSettings(const BuildSettings &values)
{
    SettingsSeam::set(std::make_shared<BuildSettings>(values));
}

ScopedBuildSettings::~ScopedBuildSettings()
{
    SettingsSeam::reset();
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

int defaultListenPort()
{
    const auto port = platform::parseInteger(settings().DefaultListenPort, platform::Blanks::Trim);
    if (!port || !platform::isValidPort(*port))
        return fallbackListenPort;
    return static_cast<int>(*port);
}

int ListenPort()
{
    // A readable port marker wins over the built port, so the answer can change between two calls;
    // ask once where several values must agree.
    if (const auto port = platform::readPortMarker(DataDir() / kPortMarker))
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
    // Any stat() failure, such as no permission on the folder, counts as absent; a link counts
    // only when its target can be reached.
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
    // With forced TUN mode the isTunMode marker is ignored and only disabledTun can turn it off;
    // without it, disabledTun is not looked at here.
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
