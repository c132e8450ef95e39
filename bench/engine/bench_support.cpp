// What the engine's benchmark and its probes share; see bench_support.h.
#include "bench/engine/bench_support.h"

#include "tests/netns/support/sockets.h"

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorn::bench {

// The answer is what fork gave, so -1 when it failed; end() accepts that value and does nothing
// with it.
pid_t spawnIn(const std::string &ns, const std::vector<std::string> &argv, bool quiet)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so a caller that ignores SIGPIPE would
        // otherwise pass that on to the program.
        signal(SIGPIPE, SIG_DFL);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<std::string> full{"ip", "netns", "exec", ns};
        full.insert(full.end(), argv.begin(), argv.end());
        // The pointers lead into the strings of full, which must not change from here to the exec.
        // The null at the end is how execvp finds the end of the list.
        std::vector<char *> args;
        for (auto &word : full)
            args.push_back(word.data());
        args.push_back(nullptr);
        execvp("ip", args.data());
        // Reached only when the exec failed. _exit skips the exit handlers and the buffered output
        // copied from the parent, which would otherwise run or be printed twice.
        _exit(127);
    }
    return pid;
}

int end(pid_t pid)
{
    // To kill, 0 means the whole process group and -1 every process it may signal, so a failed
    // start must not get that far.
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that SIGTERM (15) ended gives 143; one that catches it and exits by itself gives
    // its own status. The wait has no time limit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t startEngine(const test::NetnsBed &bed, const std::vector<std::string> &command, int mtu)
{
    const pid_t engine = spawnIn(bed.clientNamespace(), command);
    // Up to 100 looks 50 ms apart, so about 5 s for the device to appear.
    for (int i = 0; i < 100 && !bed.hasDevice(kDevice); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop ends on success and on timeout alike, hence the second look. The engine is ended
    // here, so a caller that gets -1 has nothing left to stop.
    if (!bed.hasDevice(kDevice)) {
        end(engine);
        return -1;
    }
    // The device comes up before the routes are set, as Linux refuses a route through a device
    // that is down.
    test::NetnsBed::runIn(bed.clientNamespace(), {"ip", "link", "set", kDevice, "mtu", std::to_string(mtu), "up"});
    bed.addressDevice(kDevice);
    bed.routeIntoDevice(kDevice);
    return engine;
}

void stopEngine(const test::NetnsBed &bed, pid_t engine)
{
    end(engine);
    // The next engine uses the same device name, so the old device should be gone first; after
    // about 5 s the wait gives up silently.
    for (int i = 0; i < 100 && bed.hasDevice(kDevice); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    if (line.empty())
        return 0;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // split starts after the last one. From "12 (a b) S 1" it leaves "S 1", whose first word is
    // field 3, where the count below begins.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Both times are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s. A process that
    // is gone gave 0 above.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid)
{
    // The engine runs under "ip netns exec", which execs it: the same pid.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    // No such process, or one whose status has no VmRSS line.
    return -1;
}

int openDescriptors(pid_t pid)
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    // An error midway, such as the process ending, gives -1 and not a partial count.
    return error ? -1 : count;
}

KernelMemory kernelMemory()
{
    KernelMemory out;
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line))
        if (line.rfind("Slab:", 0) == 0)
            out.slabKiB = std::atol(line.c_str() + 5);
    // "name active_objs num_objs objsize ..."
    std::ifstream slabinfo("/proc/slabinfo");
    double objectBytes = 0;
    while (std::getline(slabinfo, line)) {
        std::istringstream fields(line);
        std::string name;
        double active = 0, total = 0, size = 0;
        // Passes over the version line and the column header. Counting objects in use times their
        // size, 1000 objects of 256 bytes add 250 KiB. If the file cannot be read, the sum stays
        // 0.
        if (line.rfind("slabinfo", 0) != 0 && line[0] != '#' && fields >> name >> active >> total >> size)
            objectBytes += active * size;
    }
    out.objectsKiB = long(objectBytes / 1024);
    // TCP's pages are counted for the whole kernel, whatever the namespace.
    for (const char *file : {"/proc/net/sockstat"}) {
        std::ifstream in(file);
        while (std::getline(in, line)) {
            if (line.rfind("TCP:", 0) != 0)
                continue;
            // The number after " mem " is in pages: 3 pages of 4096 bytes are 12 KiB.
            const auto at = line.find(" mem ");
            if (at != std::string::npos)
                out.tcpKiB = std::atol(line.c_str() + at + 5) * (sysconf(_SC_PAGESIZE) / 1024);
        }
    }
    return out;
}

std::vector<SocketQueue> socketQueues(const std::string &ns)
{
    const auto result = test::NetnsBed::runIn(ns, {"ss", "-tmnHa"});
    std::istringstream in(result.output);
    std::vector<SocketQueue> out;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("skmem:(");
        // ss prints a socket's addresses on one line and its memory on the next. A line without
        // "skmem:(" therefore opens an entry, and the memory line adds to the last one opened.
        if (at == std::string::npos) {
            const auto fields = words(line);
            if (fields.size() >= 5)
                out.push_back({fields[3], fields[4], 0});
            continue;
        }
        if (out.empty())
            continue;
        std::istringstream items(line.substr(at + 7));
        for (std::string item; std::getline(items, item, ',');) {
            const char kind = item.empty() ? 0 : item[0];
            // The digit check keeps r, w and f apart from longer names such as rb, the buffer
            // limit: "r0,rb131072,f4096,w0" counts 4096 bytes.
            if ((kind == 'r' || kind == 'w' || kind == 'f') && item.size() > 1 && std::isdigit(item[1])) {
                // ss prints a forward allocation that is negative for a moment
                // as an unsigned 32-bit number.
                const long value = std::atol(item.c_str() + 1);
                // For example, f4294963200 counts as -4096.
                out.back().bytes += kind == 'f' ? long(int32_t(uint32_t(value))) : value;
            }
        }
    }
    return out;
}

ProgramMemory programMemory(const std::string &ns, const std::string &command)
{
    // A network namespace is identified by the inode and device of its file, so the name's file
    // can be compared with each process's ns/net.
    struct stat wanted {};
    if (stat(("/run/netns/" + ns).c_str(), &wanted) != 0)
        return {};
    ProgramMemory out;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename();
        if (!std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        // The kernel cuts this name to 15 characters, so a longer command would match nothing.
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        struct stat netns {};
        if (!std::getline(comm, name) || name != command || stat(("/proc/" + pid + "/ns/net").c_str(), &netns) != 0 ||
            netns.st_ino != wanted.st_ino || netns.st_dev != wanted.st_dev)
            continue;
        std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Pss:", 0) == 0)
                out.proportionalKiB += std::atol(line.c_str() + 4);
        ++out.processes;
    }
    return out;
}

long totalKiB(const std::vector<SocketQueue> &queues)
{
    // Bytes are summed before the one division: three sockets of 700 bytes make 2 KiB, where
    // dividing each first would make 0.
    long bytes = 0;
    for (const auto &queue : queues)
        bytes += queue.bytes;
    return bytes / 1024;
}

FixedAnswerServer::FixedAnswerServer(const test::NetnsBed &bed, uint16_t port, size_t bodyBytes, int threads,
                                     std::chrono::milliseconds pause)
    : _pause(pause)
{
    // A socket stays in the namespace it was created in, so only the listener has to be made
    // there; the serving threads need not enter it.
    bed.inServer(
        [&] { _listener.reset(test::listenOn(test::SocketAddress::make(test::NetnsBed::kRemoteV4, port), 4096)); });
    _answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\nConnection: close\r\n\r\n" +
              std::string(bodyBytes, 'c');
    for (int i = 0; i < threads; ++i)
        _threads.emplace_back([this] { serve(); });
}

FixedAnswerServer::~FixedAnswerServer()
{
    // The flag goes first: the shutdown makes accept fail, and serve() then looks at the flag to
    // decide whether to go on.
    _stop = true;
    shutdown(_listener.get(), SHUT_RDWR);
    for (auto &thread : _threads)
        thread.join();
}

// A thread handles one connection at a time, pause included, so the number of threads limits how
// many are answered at once.
void FixedAnswerServer::serve()
{
    char request[2048];
    while (!_stop) {
        const int fd = accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A client that sends nothing holds the thread for at most 10 s. The request is read once
        // and not parsed, and the pause follows only an answer written in full.
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 10000) == 1 && read(fd, request, sizeof request) > 0 &&
            test::writeAll(fd, _answer.data(), _answer.size()) && _pause.count() > 0)
            std::this_thread::sleep_for(_pause);
        close(fd);
    }
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched word is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". The searched word must not be empty,
// or the loop would not end.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace vorn::bench
