/*
 * Finds a counter by reading netstat as pairs of lines and walking the names and values in step.
 */
#include "tests/support/tcp_counters.h"

#include <fstream>
#include <sstream>

namespace vorn::test {

long tcpExtCounter(const std::string &name)
{
    std::ifstream in("/proc/thread-self/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream nameWords(names), valueWords(values);
        std::string key, value;
        while (nameWords >> key && valueWords >> value)
            if (key == name)
                return std::stol(value);
    }
    // Also reached when the file cannot be opened, so callers must check for -1 before subtracting
    // two readings.
    return -1;
}

} // namespace vorn::test
