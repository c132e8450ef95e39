/*
 * Parses an ifconfig command line in the Mac's syntax and either prints interfaces or changes them
 * through the net functions. runIfconfig() answers the listing options directly; other calls pass
 * through parseRequest() into a Request, the device is looked up, and the address, the MTU and the
 * up flag are applied in that order. The changing helpers return an empty optional for success and
 * a finished ToolResult for failure. The first problem ends the call, and changes made before it
 * stay.
 */
#include "macsim/ifconfig.h"

#include <cstdio>
#include <cstring>
#include <net/if.h>

namespace vorn::macsim {
namespace {

using net::Family;
using net::InterfaceAddress;
using net::IpAddress;
using net::NetInterface;

// One row ties a Linux interface flag to the Mac's number and name. The numbers can differ:
// MULTICAST is 0x1000 on Linux and 0x8000 on the Mac.
struct MacFlag {
    unsigned linuxFlag;
    unsigned macValue;
    const char *name;
};

// The Mac's flag values and names, in the Mac's bit order (NOARP, which Linux
// sets on its TUN devices and the Mac's utun devices lack, is left out).
constexpr MacFlag kFlags[] = {
    {IFF_UP, 0x1, "UP"},
    {IFF_BROADCAST, 0x2, "BROADCAST"},
    {IFF_DEBUG, 0x4, "DEBUG"},
    {IFF_LOOPBACK, 0x8, "LOOPBACK"},
    {IFF_POINTOPOINT, 0x10, "POINTOPOINT"},
    {IFF_RUNNING, 0x40, "RUNNING"},
    {IFF_PROMISC, 0x100, "PROMISC"},
    {IFF_ALLMULTI, 0x200, "ALLMULTI"},
    {IFF_MULTICAST, 0x8000, "MULTICAST"},
};

// Expects a four-byte IPv4 mask, most significant byte first; a mask of length 24 gives
// 0xffffff00.
std::string hexMask(const IpAddress &mask)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x%02x%02x%02x", mask.bytes[0], mask.bytes[1], mask.bytes[2], mask.bytes[3]);
    return text;
}

ToolResult failure(const std::string &message)
{
    return {1, {}, "ifconfig: " + message + "\n"};
}

// A text that differs from errnoText() for the same code is taken as a refusal and passed on;
// otherwise strerror() supplies the words.
ToolResult systemFailure(const char *call, const net::SysError &error)
{
    // A refusal carries its own reason; system errors read as the Mac prints them.
    const std::string text =
        error.text != platform::errnoText(error.code) ? error.text : std::string(std::strerror(error.code));
    return failure(std::string("ioctl (") + call + "): " + text);
}

// Takes the Mac's hexadecimal form, ten characters beginning with 0x, or any form that parses as
// an IPv4 address. 0xffff0000 is split into the bytes 255, 255, 0 and 0.
std::optional<IpAddress> parseNetmask(const std::string &text)
{
    if (text.starts_with("0x") && text.size() == 10) {
        const unsigned long value = std::stoul(text.substr(2), nullptr, 16);
        return IpAddress::v4(uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value));
    }
    auto mask = IpAddress::parse(text);
    if (!mask || mask->family != Family::V4)
        return std::nullopt;
    return mask;
}

// The old class rule, applied to the first byte: 10 gives 8, 172 gives 16 and 192 gives 24.
int classfulLength(const IpAddress &address)
{
    if (address.bytes[0] < 128)
        return 8;
    return address.bytes[0] < 192 ? 16 : 24;
}

// Names are joined by single spaces, the first one getting none in front; full listings already
// end in line breaks. A failed query yields empty text.
std::string listAll(bool namesOnly)
{
    const auto interfaces = net::listSystemInterfaces();
    if (!interfaces)
        return {};
    std::string out;
    for (const auto &interface : *interfaces)
        out += namesOnly ? (out.empty() ? "" : " ") + interface.name : ifconfigListing(interface);
    return namesOnly ? out + "\n" : out;
}

// What one ifconfig call asks for.
struct Request {
    std::string device;
    Family family = Family::V4;
    std::string address;
    std::string peer;
    // An empty optional means that the option was not given, which keeps "down" (up is false)
    // apart from a call that leaves the state alone.
    std::optional<int> prefixLength;
    std::optional<IpAddress> netmask;
    std::optional<int> mtu;
    std::optional<bool> up;
    bool remove = false;
};

// Reads the words from left to right; a returned result is an error. A word that is no keyword
// becomes the address, and a second one becomes the peer while the family is IPv4, so inet6 has to
// come before the words it affects. "alias" and "add" are accepted and change nothing in the
// request.
std::optional<ToolResult> parseRequest(const Arguments &args, Request &request)
{
    request.device = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "inet") {
            request.family = Family::V4;
        } else if (arg == "inet6") {
            request.family = Family::V6;
        } else if (arg == "up" || arg == "down") {
            request.up = arg == "up";
        } else if (arg == "alias" || arg == "add") {
        } else if (arg == "delete" || arg == "-alias" || arg == "remove") {
            request.remove = true;
        } else if ((arg == "mtu" || arg == "prefixlen" || arg == "netmask") && hasValue) {
            // Steps over the value, so that the loop does not take it for an address.
            const std::string &value = args[++i];
            if (arg == "netmask") {
                request.netmask = parseNetmask(value);
                if (!request.netmask)
                    return failure(value + ": bad value");
                continue;
            }
            // One to six digits and nothing else, so the conversion below can neither throw nor
            // overflow, and a sign is refused.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 6)
                return failure(value + ": bad value");
            (arg == "mtu" ? request.mtu : request.prefixLength) = std::stoi(value);
        } else if (request.address.empty()) {
            request.address = arg;
        } else if (request.peer.empty() && request.family == Family::V4) {
            request.peer = arg;
        } else {
            return failure(arg + ": bad value");
        }
    }
    return std::nullopt;
}

// Sets or removes one IPv4 address. Removing an address that the interface does not have counts as
// success.
std::optional<ToolResult> changeIPv4(const NetInterface &interface, const Request &request)
{
    const auto address = IpAddress::parse(request.address);
    if (!address || address->family != Family::V4)
        return failure(request.address + ": bad value");
    // The length of 32 remains for a point-to-point interface without a netmask. A given netmask
    // decides on any interface, and other interfaces without one get the class length.
    InterfaceAddress wanted{*address, 32, std::nullopt};
    if (!request.peer.empty()) {
        const auto peer = IpAddress::parse(request.peer);
        if (!peer || peer->family != Family::V4)
            return failure(request.peer + ": bad value");
        wanted.peer = peer;
    }
    if (request.netmask)
        wanted.prefixLength = net::maskLength(*request.netmask);
    else if (!interface.pointToPoint())
        wanted.prefixLength = classfulLength(*address);
    if (request.remove) {
        // Matched by address alone. The interface's own entry is handed on, so the removal names
        // its real length and peer and not those worked out from the arguments.
        for (const auto &item : interface.addresses)
            if (item.address == *address)
                if (auto error = net::removeInterfaceAddress(interface.index, item))
                    return systemFailure("SIOCDIFADDR", *error);
        return std::nullopt;
    }
    // Without "alias" the Mac replaces the interface's IPv4 address.
    for (const auto &item : interface.addresses) {
        if (item.address.family != Family::V4)
            continue;
        // An identical entry is left in place and not removed and added again, so repeating a
        // command does not interrupt an address in use.
        if (item.address == wanted.address && item.prefixLength == wanted.prefixLength && item.peer == wanted.peer)
            return std::nullopt;
        if (auto error = net::removeInterfaceAddress(interface.index, item))
            return systemFailure("SIOCDIFADDR", *error);
    }
    if (auto error = net::addInterfaceAddress(interface.index, wanted, false))
        return systemFailure("SIOCAIFADDR", *error);
    return std::nullopt;
}

// A length after a slash wins over prefixlen, and prefixlen over the default of 64: prefixlen 48
// with an address ending in /56 gives 56.
std::optional<ToolResult> changeIPv6(const NetInterface &interface, const Request &request)
{
    std::string text = request.address;
    int length = request.prefixLength.value_or(64);
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const std::string lengthText = text.substr(slash + 1);
        // One to three digits keep the conversion from throwing. Values from 129 to 999 pass here
        // and are refused by the range test further down.
        if (lengthText.empty() || lengthText.size() > 3 ||
            lengthText.find_first_not_of("0123456789") != std::string::npos)
            return failure(request.address + ": bad value");
        length = std::stoi(lengthText);
        text = text.substr(0, slash);
    }
    const auto address = IpAddress::parse(text);
    if (!address || address->family != Family::V6 || length > 128)
        return failure(request.address + ": bad value");
    const InterfaceAddress wanted{*address, length, std::nullopt};
    // Unlike the IPv4 removal, this one does not consult the interface's list: the length is the
    // one from the command, or 64.
    if (request.remove) {
        if (auto error = net::removeInterfaceAddress(interface.index, wanted))
            return systemFailure("SIOCDIFADDR_IN6", *error);
        return std::nullopt;
    }
    if (auto error = net::addInterfaceAddress(interface.index, wanted, true))
        return systemFailure("SIOCAIFADDR_IN6", *error);
    return std::nullopt;
}

} // namespace

// Prints the IPv4 addresses before the IPv6 ones, whatever their order in the interface, which is
// why the list is walked twice.
std::string ifconfigListing(const NetInterface &interface)
{
    // Up, point-to-point, running and multicast add up to 0x1 + 0x10 + 0x40 + 0x8000 = 0x8051,
    // printed as flags=8051. Linux flags without a row in the table are dropped.
    unsigned macFlags = 0;
    std::string names;
    for (const auto &flag : kFlags)
        if (interface.flags & flag.linuxFlag) {
            macFlags |= flag.macValue;
            names += (names.empty() ? "" : ",") + std::string(flag.name);
        }
    char head[64];
    std::snprintf(head, sizeof head, "flags=%x<", macFlags);
    std::string out = interface.name + ": " + head + names + "> mtu " + std::to_string(interface.mtu) + "\n";
    if (!interface.hardwareAddress.empty())
        out += "\tether " + interface.hardwareAddress + "\n";
    for (const auto &item : interface.addresses) {
        if (item.address.family != Family::V4)
            continue;
        const auto mask = net::maskOfLength(Family::V4, item.prefixLength);
        out += "\tinet " + item.address.text();
        // A point-to-point address without a peer is shown as its own destination.
        if (interface.pointToPoint())
            out += " --> " + (item.peer ? *item.peer : item.address).text();
        out += " netmask " + hexMask(*mask);
        // Lengths of 31 and 32 leave no address over for broadcast.
        if (!interface.pointToPoint() && !interface.loopback() && item.prefixLength < 31) {
            IpAddress broadcast = item.address;
            // Sets the host bits: with a length of 24 a last byte of 5 becomes 5 | 255 = 255, and
            // the first three bytes stay.
            for (size_t i = 0; i < 4; ++i)
                broadcast.bytes[i] |= uint8_t(~mask->bytes[i]);
            out += " broadcast " + broadcast.text();
        }
        out += "\n";
    }
    for (const auto &item : interface.addresses) {
        if (item.address.family != Family::V6)
            continue;
        out += "\tinet6 " + item.address.text();
        // A link-local address has a meaning on one link alone, so the interface's name goes with
        // it here and its index below.
        if (item.address.isLinkLocalV6())
            out += "%" + interface.name;
        out += " prefixlen " + std::to_string(item.prefixLength);
        if (item.address.isLinkLocalV6()) {
            char scope[32];
            std::snprintf(scope, sizeof scope, " scopeid 0x%x", interface.index);
            out += scope;
        }
        out += "\n";
    }
    if (!interface.loopback() && !interface.pointToPoint())
        out += std::string("\tstatus: ") + (interface.running() ? "active" : "inactive") + "\n";
    return out;
}

ToolResult runIfconfig(const Arguments &args)
{
    if (args.empty() || args[0] == "-a")
        return {0, listAll(false), {}};
    if (args[0] == "-l")
        return {0, listAll(true), {}};
    if (args[0].starts_with("-"))
        return {
            1, {}, "usage: ifconfig [-a | -l] [interface [address_family] [address [dest_address]] [parameters]]\n"};

    Request request;
    if (auto problem = parseRequest(args, request))
        return *problem;
    // The request has been parsed by now, so a malformed word is reported even when the device
    // does not exist. The match is copied out, as the list ends with the lambda.
    const auto interface = [&]() -> std::optional<NetInterface> {
        const auto interfaces = net::listSystemInterfaces();
        if (interfaces)
            for (const auto &item : *interfaces)
                if (item.name == request.device)
                    return item;
        return std::nullopt;
    }();
    if (!interface)
        return failure("interface " + request.device + " does not exist");
    if (args.size() == 1)
        return {0, ifconfigListing(*interface), {}};

    // A length or a netmask describes an address, so either of them without one is refused.
    if (!request.address.empty()) {
        const auto problem =
            request.family == Family::V4 ? changeIPv4(*interface, request) : changeIPv6(*interface, request);
        if (problem)
            return *problem;
    } else if (request.prefixLength || request.netmask) {
        return failure("missing address");
    }
    // The up flag comes last, so that a device brought up by this call already has its address and
    // MTU.
    if (request.mtu)
        if (auto error = net::setInterfaceMtu(request.device, *request.mtu))
            return systemFailure("SIOCSIFMTU", *error);
    if (request.up)
        if (auto error = net::setInterfaceUp(request.device, *request.up))
            return systemFailure("SIOCSIFFLAGS", *error);
    return {};
}

} // namespace vorn::macsim
