/*
 * Two command-line tools are imitated on top of the net library's routing calls. runNetstat dumps
 * the routes of each wanted family and has netstatSection format them, one text helper per column.
 * runRoute works the other way: it collects the words first, then settles family, destination,
 * mask, gateway and interface in that order, since later checks depend on earlier results, and
 * writes one RouteMessage at the very end. An argument error therefore returns before the routing
 * table is touched. Usage errors give status 64 in runRoute, while bad values and refused writes
 * give 1.
 */
#include "macsim/route.h"

#include "platform/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vorn::macsim {
namespace {

using net::Family;
using net::IpAddress;
using net::RouteMessage;
using net::SockAddr;

const char *kRouteUsage = "usage: route [-dnqtv] command [[modifiers] args]\n";

// An index missing from the list still prints, for example as "link#5"; index 0 means no interface
// and gives an empty text.
std::string deviceName(unsigned index, const std::vector<net::NetInterface> &interfaces)
{
    for (const auto &interface : interfaces)
        if (interface.index == index)
            return interface.name;
    return index ? "link#" + std::to_string(index) : std::string();
}

// Asks the system anew on each call. A failed listing and an unknown name both give none, so
// runRoute reports either as a bad interface name.
std::optional<unsigned> deviceIndex(const std::string &name)
{
    const auto interfaces = net::listSystemInterfaces();
    if (interfaces)
        for (const auto &interface : *interfaces)
            if (interface.name == name)
                return interface.index;
    return std::nullopt;
}

// "1", "2/7", "10.203.0.0/30": the network's significant octets, and its length
// when they do not say it.
std::string networkTextV4(const IpAddress &destination, int length)
{
    const int octets = std::max(1, (length + 7) / 8);
    std::string text;
    for (int i = 0; i < octets; ++i)
        text += (i ? "." : "") + std::to_string(destination.bytes[size_t(i)]);
    if (length != octets * 8)
        text += "/" + std::to_string(length);
    return text;
}

// The route must have a destination, which netstatSection checks beforehand. Full-length routes
// (32 or 128) print as a plain address.
std::string destinationText(const RouteMessage &route, const std::vector<net::NetInterface> &interfaces)
{
    const IpAddress &destination = route.destination->ip;
    const int length = net::routePrefixLength(route);
    if (destination.isZero() && length == 0)
        return "default";
    std::string text =
        destination.family == Family::V4 && length < 32 ? networkTextV4(destination, length) : destination.text();
    // The zone goes before the length, giving the form "fe80::%en0/64".
    if (destination.isLinkLocalV6() && route.ifIndex)
        text += "%" + deviceName(route.ifIndex, interfaces);
    if (destination.family == Family::V6 && length < 128)
        text += "/" + std::to_string(length);
    return text;
}

std::string gatewayText(const RouteMessage &route, const std::vector<net::NetInterface> &interfaces)
{
    if (!route.gateway)
        return "";
    // A link gateway names its own interface index, which can differ from the route's ifIndex when
    // the route is scoped.
    if (route.gateway->kind == SockAddr::Kind::Link)
        return "link#" + std::to_string(route.gateway->linkIndex);
    std::string text = route.gateway->ip.text();
    if (route.gateway->ip.isLinkLocalV6() && route.ifIndex)
        text += "%" + deviceName(route.ifIndex, interfaces);
    return text;
}

// The table's order is the order of the output: a static route through a gateway that is up prints
// "UGS". Flags without an entry are left out.
std::string flagsText(int flags)
{
    std::string text;
    const std::pair<int, char> letters[] = {
        {net::kRouteFlagUp, 'U'},     {net::kRouteFlagGateway, 'G'}, {net::kRouteFlagHost, 'H'},
        {net::kRouteFlagStatic, 'S'}, {net::kRouteFlagIfScope, 'I'},
    };
    for (const auto &[flag, letter] : letters)
        if (flags & flag)
            text.push_back(letter);
    return text;
}

// The width is a minimum: longer text pushes the next column to the right, up to the buffer's 255
// characters.
std::string column(const std::string &text, int width, bool left = true)
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, left ? "%-*s" : "%*s", width, text.c_str());
    return buffer;
}

// What the Mac's route prints for a refused write.
std::string errorWord(const net::SysError &error)
{
    // The fixed words come first. After them a text that differs from the system's own for this
    // code is preferred, as it says more than strerror would.
    if (error.code == ESRCH)
        return "not in table";
    if (error.code == EBUSY)
        return "entry in use";
    if (error.text != platform::errnoText(error.code))
        return error.text;
    return std::strerror(error.code);
}

// Accepts digits only, so signs and spaces are refused, and at most three of them, which keeps
// stoi from overflowing. With width 32, "32" passes and "33" gives none.
std::optional<int> lengthValue(const std::string &text, int width)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    return value <= width ? std::optional(value) : std::nullopt;
}

} // namespace

std::string netstatSection(Family family, const std::vector<RouteMessage> &routes,
                           const std::vector<net::NetInterface> &interfaces)
{
    const int width = family == Family::V4 ? 18 : 39;
    std::string out = family == Family::V4 ? "Internet:\n" : "Internet6:\n";
    out += column("Destination", width) + " " + column("Gateway", width) + " " + column("Flags", 10) + " " +
           column("Netif", 8, false) + " Expire\n";
    for (const auto &route : routes) {
        // Besides selecting the family, this keeps routes without a destination away from
        // destinationText, which dereferences it.
        if (!route.destination || !route.destination->isFamily(family))
            continue;
        out += column(destinationText(route, interfaces), width) + " " + column(gatewayText(route, interfaces), width) +
               " " + column(flagsText(route.flags), 10) + " " +
               column(deviceName(route.ifIndex, interfaces), 8, false) + "\n";
    }
    return out;
}

ToolResult runNetstat(const Arguments &args)
{
    bool routing = false;
    std::optional<Family> only;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A "-f" without a following word falls through to the illegal option message, because "f"
        // is not among the letters accepted below.
        if (arg == "-f" && i + 1 < args.size()) {
            const std::string &family = args[++i];
            if (family == "inet")
                only = Family::V4;
            else if (family == "inet6")
                only = Family::V6;
            else
                return {1, {}, "netstat: " + family + ": unknown address family\n"};
        } else if (arg.starts_with("-") && arg.find_first_not_of("-rn") == std::string::npos) {
            // "-rn", "-nr" and "-r -n" are equal. The "n" changes nothing, as addresses are
            // printed as numbers anyway.
            routing = routing || arg.find('r') != std::string::npos;
        } else {
            return {1, {}, "netstat: illegal option -- " + arg + "\n"};
        }
    }
    if (!routing)
        return {1, {}, "netstat: the simulated Mac only lists routing tables (-rn)\n"};
    // A failed interface listing is no error here: the empty list makes deviceName fall back to
    // "link#N".
    const auto interfaces = net::listSystemInterfaces();
    const std::vector<net::NetInterface> none;
    std::string out = "Routing tables\n";
    for (const Family family : {Family::V4, Family::V6}) {
        if (only && *only != family)
            continue;
        // If the second dump fails, the first family's table is still returned along with the
        // error.
        const auto routes = net::routeApi()->dump(family);
        if (!routes)
            return {1, out, "netstat: sysctl: " + routes.error().text() + "\n"};
        out += "\n" + netstatSection(family, *routes, interfaces ? *interfaces : none);
    }
    return {0, out, {}};
}

ToolResult runRoute(const Arguments &args)
{
    size_t i = 0;
    // Options before the command are accepted in any mix, such as "-nq", and have no effect.
    while (i < args.size() && args[i].starts_with("-") && args[i].find_first_not_of("-nqvdt") == std::string::npos)
        ++i;
    if (i >= args.size() || (args[i] != "add" && args[i] != "delete"))
        return {64, {}, kRouteUsage};
    const std::string command = args[i++];

    std::optional<Family> family;
    bool host = false;
    std::vector<std::string> positional;
    // Kept as text until every word has been read, because checking them needs the address family,
    // which a later word may still set. When an option is repeated, the last one counts.
    std::optional<std::string> netmaskText, prefixText, scopeDevice, interfaceDevice;
    for (; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A keyword that lacks its value matches none of the value branches and ends as a bad
        // keyword.
        const bool hasValue = i + 1 < args.size();
        if (arg == "-inet")
            family = Family::V4;
        else if (arg == "-inet6")
            family = Family::V6;
        else if (arg == "-net")
            host = false;
        else if (arg == "-host")
            host = true;
        else if (arg == "-static" || arg == "-cloning")
            continue;
        else if (arg == "-netmask" && hasValue)
            netmaskText = args[++i];
        else if (arg == "-prefixlen" && hasValue)
            prefixText = args[++i];
        else if (arg == "-ifscope" && hasValue)
            scopeDevice = args[++i];
        else if (arg == "-interface" && hasValue)
            interfaceDevice = args[++i];
        else if (arg.starts_with("-"))
            return {64, {}, "route: " + arg + ": bad keyword\n" + kRouteUsage};
        else
            positional.push_back(arg);
    }
    // The positional words are destination, gateway and netmask, in that order.
    if (positional.empty() || positional.size() > 3)
        return {64, {}, kRouteUsage};

    // Destination, with its length from "/N", -prefixlen or -netmask.
    std::string destinationText = positional[0];
    std::optional<int> length;
    if (const auto slash = destinationText.find('/'); slash != std::string::npos) {
        // The family is not settled yet, so the larger limit of 128 applies; if maskOfLength gives
        // no mask for the length, the error follows below.
        length = lengthValue(destinationText.substr(slash + 1), 128);
        if (!length)
            return {1, {}, "route: bad prefix length: " + destinationText + "\n"};
        destinationText = destinationText.substr(0, slash);
    }
    // An explicit option wins; otherwise a colon means IPv6. A bare "default" is therefore IPv4
    // unless -inet6 is given.
    const Family routeFamily =
        family.value_or(destinationText.find(':') != std::string::npos ? Family::V6 : Family::V4);
    IpAddress destination = IpAddress::zero(routeFamily);
    const bool isDefault = destinationText == "default";
    if (!isDefault) {
        const auto parsed = IpAddress::parse(destinationText);
        if (!parsed || parsed->family != routeFamily)
            return {1, {}, "route: bad address: " + positional[0] + "\n"};
        destination = *parsed;
    }
    std::optional<IpAddress> netmask;
    // A third positional word replaces the value of -netmask.
    if (positional.size() == 3)
        netmaskText = positional[2];
    // Overrides a length given as "/N", and is held to the width of the actual family.
    if (prefixText) {
        length = lengthValue(*prefixText, destination.width());
        if (!length)
            return {1, {}, "route: bad prefixlen: " + *prefixText + "\n"};
    }
    // An explicit mask beats everything else, then "default" takes the zero mask, and only then
    // does a length count.
    if (netmaskText) {
        netmask = IpAddress::parse(*netmaskText);
        if (!netmask || netmask->family != routeFamily)
            return {1, {}, "route: bad address: " + *netmaskText + "\n"};
    } else if (isDefault) {
        netmask = IpAddress::zero(routeFamily);
    } else if (length) {
        netmask = net::maskOfLength(routeFamily, *length);
        if (!netmask)
            return {1, {}, "route: bad prefix length: " + positional[0] + "\n"};
    }
    if (netmask && net::maskLength(*netmask) == destination.width() && net::contiguousMask(*netmask))
        netmask.reset();
    // An address without a mask becomes a host route even after -net; "default" is exempt.
    host = host || (!netmask && !isDefault);

    RouteMessage message;
    message.type = command == "add" ? net::kRouteAdd : net::kRouteDelete;
    // The static flag is set whether or not -static was given, which is why the option loop can
    // ignore that word.
    message.flags = net::kRouteFlagUp | net::kRouteFlagStatic | (host ? net::kRouteFlagHost : 0);
    message.pid = int(::getpid());
    message.seq = 1;
    message.destination = SockAddr::inet(destination);
    // With -host the mask is not sent, even if one was given.
    if (netmask && !host)
        message.netmask = SockAddr::inet(*netmask);
    std::string gatewayWords;
    if (positional.size() >= 2) {
        const auto gateway = IpAddress::parse(positional[1]);
        if (!gateway)
            return {1, {}, "route: bad address: " + positional[1] + "\n"};
        message.gateway = SockAddr::inet(*gateway);
        message.flags |= net::kRouteFlagGateway;
        gatewayWords = ": gateway " + positional[1];
    }
    // Replaces a gateway address given as a word. The gateway flag has to go with it, since the
    // destination is now reached directly through the link.
    if (interfaceDevice) {
        const auto index = deviceIndex(*interfaceDevice);
        if (!index)
            return {1, {}, "route: bad interface name: " + *interfaceDevice + "\n"};
        message.gateway = SockAddr::link(*index);
        message.flags &= ~net::kRouteFlagGateway;
        message.ifIndex = *index;
        gatewayWords = ": gateway " + *interfaceDevice;
    }
    // Comes after -interface so that the scope's index ends up in ifIndex; the link gateway keeps
    // the index of its own interface.
    if (scopeDevice) {
        const auto index = deviceIndex(*scopeDevice);
        if (!index)
            return {1, {}, "route: bad interface name: " + *scopeDevice + "\n"};
        message.flags |= net::kRouteFlagIfScope;
        message.ifIndex = *index;
    }
    // A delete may leave out the gateway, an add may not.
    if (message.type == net::kRouteAdd && !message.gateway)
        return {64, {}, kRouteUsage};

    std::string what = command + (host ? " host " : " net ") + positional[0];
    if (message.type == net::kRouteAdd || message.gateway)
        what += gatewayWords;
    if (scopeDevice)
        what += " ifscope " + *scopeDevice;
    const auto error = net::routeApi()->write(message);
    if (!error)
        return {0, what + "\n", {}};
    // A refusal shows up on both outputs: the echoed line ends with the reason, and the error text
    // repeats it.
    const std::string word = errorWord(*error);
    return {1, what + ": " + word + "\n", "route: writing to routing socket: " + word + "\n"};
}

} // namespace vorn::macsim
