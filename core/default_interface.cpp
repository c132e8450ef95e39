/*
 * Picks the device of the default route from the text of the kernel's two route tables. The IPv4
 * table is searched first, and the IPv6 one counts only if that finds nothing. Parsing is kept
 * apart from reading, so it works on any text passed in; a table that cannot be opened reads as
 * empty text.
 */
#include "core/default_interface.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace vorn::core {
namespace {

// An empty name counts as unusable too; "lo:" covers aliases of the loopback device.
bool tunnelOrLoopback(const std::string &name)
{
    return name.empty() || name.starts_with("utun") || name == "lo" || name.starts_with("lo:");
}

std::string readSmallFile(const char *path)
{
    std::ifstream in(path);
    std::string text;
    std::string line;
    // The tables hold one line a route; a machine with many routes is still far
    // below this bound.
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines)
        text += line + "\n";
    return text;
}

} // namespace

std::string defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes)
{
    std::string best;
    // The comparisons below are strict, so of two routes with equal metrics the first listed wins.
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::istringstream v4{std::string(ipv4Routes)};
    std::string line;
    std::getline(v4, line); // heading
    while (std::getline(v4, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, mask;
        unsigned long metric = 0;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask))
            continue;
        // Zero destination and zero mask together mark a default route. With eth0 at metric 100
        // and wlan0 at 600, eth0 is kept.
        if (destination == "00000000" && mask == "00000000" && !tunnelOrLoopback(name) && metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    if (!best.empty())
        return best;
    // destination prefix-length source prefix-length next-hop metric refs use flags name
    std::istringstream v6{std::string(ipv6Routes)};
    // Reached only with best empty, so bestMetric still has its starting value and no IPv4 metric
    // competes.
    while (std::getline(v6, line)) {
        std::istringstream fields(line);
        std::string destination, length, source, sourceLength, nextHop, metricText, refs, use, flags, name;
        if (!(fields >> destination >> length >> source >> sourceLength >> nextHop >> metricText >> refs >> use >>
              flags >> name))
            continue;
        // This table writes the metric in hexadecimal, unlike the IPv4 one: "00000400" is 1024.
        const unsigned long metric = std::stoul(metricText, nullptr, 16);
        if (destination == std::string(32, '0') && length == "00" && !tunnelOrLoopback(name) && metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

std::string currentDefaultRouteInterface()
{
    return defaultRouteInterface(readSmallFile("/proc/net/route"), readSmallFile("/proc/net/ipv6_route"));
}

} // namespace vorn::core
