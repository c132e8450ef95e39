// What the engine's benchmark and its probes share: starting an engine in the
// namespace bed, ending it, and reading a process's and the kernel's figures.
#pragma once

#include "tests/netns/support/netns_bed.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorn::bench {

constexpr const char *kDevice = "utun7";

// Starts argv in a namespace with SIGPIPE at its default action; the pid. A quiet
// program's output is discarded.
pid_t spawnIn(const std::string &ns, const std::vector<std::string> &argv, bool quiet = false);
// SIGTERM, then waits; the exit status (128 + signal when a signal ended it).
int end(pid_t pid);

// Starts an engine command in the bed's client namespace and gives its device
// the MTU, the helper's addresses and the split routes; the pid, or -1 when no
// device came.
pid_t startEngine(const test::NetnsBed &bed, const std::vector<std::string> &command, int mtu);
// Ends it and waits for its device to go.
void stopEngine(const test::NetnsBed &bed, pid_t engine);

double processCpuSeconds(pid_t pid);
long residentKiB(pid_t pid);
int openDescriptors(pid_t pid);

// The kernel's memory as a whole (all namespaces), in KiB: slab pages, the slab
// objects in use (which, unlike the pages, do not depend on what earlier runs
// left partly free) and TCP's pages.
struct KernelMemory {
    long slabKiB = 0;
    long objectsKiB = 0;
    long tcpKiB = 0;
};
KernelMemory kernelMemory();

// The memory the kernel holds for each TCP socket of one namespace: its receive
// queue, its send queue and what is reserved for them (from ss), in bytes.
struct SocketQueue {
    std::string local; // "address:port"
    std::string peer;
    long bytes = 0;
};
std::vector<SocketQueue> socketQueues(const std::string &ns);
long totalKiB(const std::vector<SocketQueue> &queues);

std::vector<std::string> words(const std::string &text);
std::string replaced(std::string text, const std::string &from, const std::string &to);

} // namespace vorn::bench
