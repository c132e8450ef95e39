// The kernel's TCP counters as tests and benchmarks read them.
#pragma once

#include <string>

namespace vorn::test {

// One of the TcpExt counters of /proc's netstat (a line of names, then a line
// of values), from the calling thread's network namespace; -1 when absent.
long tcpExtCounter(const std::string &name);

} // namespace vorn::test
