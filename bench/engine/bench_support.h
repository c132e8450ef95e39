// What the engine's benchmark and its probes share: starting an engine in the
// namespace bed, ending it, and reading a process's and the kernel's figures.
#pragma once

#include "platform/unique_fd.h"
#include "tests/netns/support/netns_bed.h"

#include <atomic>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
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

// Answers every connection to a port of the server namespace with an HTTP
// answer of a fixed body and closes, after a pause when one is given (so that
// its FIN travels on its own); threads that block in accept on one listener.
class FixedAnswerServer {
public:
    FixedAnswerServer(const test::NetnsBed &bed, uint16_t port, size_t bodyBytes, int threads,
                      std::chrono::milliseconds pause = {});
    ~FixedAnswerServer();
    FixedAnswerServer(const FixedAnswerServer &) = delete;
    FixedAnswerServer &operator=(const FixedAnswerServer &) = delete;
    size_t answerBytes() const { return _answer.size(); }

private:
    void serve();

    platform::UniqueFd _listener;
    std::string _answer;
    std::chrono::milliseconds _pause;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
};
// The processes of one program (by its command name) in one namespace, and
// their proportional share of memory (shared pages split among them), in KiB.
struct ProgramMemory {
    int processes = 0;
    long proportionalKiB = 0;
};
ProgramMemory programMemory(const std::string &ns, const std::string &command);

std::vector<std::string> words(const std::string &text);
std::string replaced(std::string text, const std::string &from, const std::string &to);

} // namespace vorn::bench
