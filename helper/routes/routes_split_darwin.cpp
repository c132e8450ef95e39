/*
 * Puts the split routes in place at session start and takes them out at its end. applySplitRoutes
 * tries the route table first, then runs a generated script, and after the script judges success
 * by counting the missing routes. The TUN device name and addresses must be set before, as they
 * are read on each call.
 */
#include "helper/routes/routes_split_darwin.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/privileged.h"
#include "helper/routes/darwin_routes.h"
#include "helper/routes/routes_clean.h"
#include "helper/tun/darwin_tun.h"
#include "helper/tun/tun_util.h"

namespace vorn::helper {

MaybeError applyDarwinSplitRoutesAPI()
{
    const std::string dev = tunDeviceName();
    if (dev.empty())
        return Error("empty TUN device");
    // Must come before the adding: an add accepts any existing route to the prefix, so a foreign
    // one left here would count as the helper's own.
    darwinCleanForeignSplitRoutes();
    darwinRemoveLegacyScopedDefaults(dev);
    const int failed = darwinAddSplitRoutesAPI();
    // Routes that did go in are not rolled back; the script that follows runs on top of them.
    if (failed > 0)
        return errorf("%d split route(s) failed", failed);
    logf("[tun2socks] darwin split routes via API: added=%d failed=0",
         int(darwinIPv4SplitPrefixes().size() + darwinIPv6SplitPrefixes().size()));
    return std::nullopt;
}

Result<std::string> darwinBuildSplitRouteShell(const std::string &tunIPv4, const std::string &tunIPv6)
{
    // The addresses go into a shell script: only real addresses may.
    const auto v4 = net::IpAddress::parse(tunIPv4);
    const auto v6 = net::IpAddress::parse(tunIPv6);
    if (!v4 || v4->family != net::Family::V4)
        return errorf("invalid TUN IPv4 address %q", tunIPv4);
    if (!v6 || v6->family != net::Family::V6)
        return errorf("invalid TUN IPv6 address %q", tunIPv6);
    std::string script = "sudo bash -c \"\n";
    for (const auto &prefix : darwinIPv4SplitPrefixes())
        script += format("\troute -n add -inet %s -netmask %s %s\n", prefix.text(),
                         darwinIPv4MaskBytes(darwinCIDRMask(prefix.bits, false)).text(), v4->text());
    for (const auto &prefix : darwinIPv6SplitPrefixes())
        script += format("\troute -n add -inet6 %s/%d %s\n", prefix.text(), prefix.bits, v6->text());
    return script + "\"\n";
}

MaybeError applySplitRoutes()
{
    const auto apiError = applyDarwinSplitRoutesAPI();
    if (!apiError)
        return std::nullopt;
    logf("[tun2socks] darwin split routes API failed, falling back to shell: %v", *apiError);
    const auto script = darwinBuildSplitRouteShell(tunIPv4(), tunIPv6());
    if (!script)
        return script.error();
    const auto scriptError = execCommand(*script);
    // A script's status says only how its last line went: the table says whether it worked.
    const int missing = darwinMissingSplitRoutes();
    // An error of the script is dropped when nothing is missing. Adding a route that the table
    // call had already put in can fail although the route is there.
    if (missing == 0)
        return std::nullopt;
    if (scriptError)
        return errorf("%d split route(s) missing after the route script: %w", missing, *scriptError);
    return errorf("%d split route(s) missing after the route script", missing);
}

void removeSplitRoutes()
{
    const std::string dev = tunDeviceName();
    if (!dev.empty()) {
        // Split routes go first, then the scoped defaults; both need a device name.
        darwinRemoveSplitRoutesAPI();
        darwinRemoveLegacyScopedDefaults(dev);
    }
    darwinUnregisterTunnelNetworkService(dev);
}

} // namespace vorn::helper
