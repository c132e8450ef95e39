/*
 * Programs are started through a double fork, and each one leaves a JSON record on disk; later
 * queries and signals work from these records and from /proc. spawnDetached fills a SimProcess and
 * passes it to recordProcess, and liveProcesses reads the records back. isAlive stands behind
 * every signal and every wait, comparing the recorded start time with the current one for that id.
 * The state is kept in the root's directory and not in memory, so separate programs that use the
 * same root see the same processes.
 */
#include "macsim/processes.h"

#include "platform/inherited_descriptors.h"
#include "platform/sim_control.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path processDir(const fs::path &root)
{
    return platform::sim::controlDir(root) / "procs";
}

// Returns true only when all the bytes arrived. An end of file before that gives false, which
// spawnDetached uses as a message of its own: an error pipe closed without data means that exec
// succeeded.
bool readFully(int fd, void *buffer, size_t size)
{
    auto *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::optional<unsigned long long> processStartTime(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!in || !std::getline(in, text))
        return std::nullopt;
    // The program name stands in parentheses and may itself contain spaces or ")", so only the
    // last ")" reliably ends it.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie keeps its /proc entry until its parent reaps it. Counting it as alive would make
    // stopProcess wait for something that has already ended.
    if (state == "Z" || state == "X")
        return std::nullopt;
    std::string field;
    // The state just read is field 3 of the line. Skipping fields 4 to 21 puts the stream before
    // field 22, the start time.
    for (int i = 4; i <= 21 && fields >> field; ++i) {
    }
    unsigned long long startTime = 0;
    if (!(fields >> startTime))
        return std::nullopt;
    return startTime;
}

bool isAlive(const SimProcess &process)
{
    const auto startTime = processStartTime(process.pid);
    return startTime && *startTime == process.startTime;
}

SimProcess spawnDetached(const fs::path &root, const fs::path &program, const std::vector<std::string> &argv,
                         const SpawnOptions &options)
{
    // Everything is prepared before fork: the children only call async-signal-safe functions.
    std::vector<std::string> envStrings;
    for (const auto &[name, value] : options.environment)
        envStrings.push_back(name + "=" + value);
    // These arrays hold pointers into argv and envStrings, so envStrings must be complete before
    // the first pointer is taken: a growing vector may move its strings. The const_cast only
    // satisfies execve's signature.
    std::vector<char *> args, env;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (auto &entry : envStrings)
        env.push_back(entry.data());
    env.push_back(nullptr);
    const std::string programPath = program.string();
    const std::string outPath = options.standardOutput.empty() ? "/dev/null" : options.standardOutput.string();
    const std::string errPath = options.standardError.empty() ? "/dev/null" : options.standardError.string();
    const std::string workingDirectory = options.workingDirectory.string();

    // One pipe carries the grandchild's id, the other its setup or exec error. Close-on-exec is
    // essential for the second: a successful exec closes the write end and the parent reads end of
    // file.
    int pidPipe[2], errorPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        for (int fd : {pidPipe[0], pidPipe[1], errorPipe[0], errorPipe[1]})
            ::close(fd);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    // The child opens a new session, forks again and exits at once. The grandchild is therefore no
    // child of the caller and, not being the session leader, does not pick up a controlling
    // terminal by opening one.
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        // Both the parent side and a failed fork land here; a failure sends -1, which the caller
        // rejects as an id.
        if (grandchild != 0) {
            const long value = grandchild;
            [[maybe_unused]] ssize_t n = ::write(pidPipe[1], &value, sizeof value);
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        // The signal mask and ignored signals survive exec, so the caller's settings would
        // otherwise reach the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        int error = 0;
        const int in = ::open("/dev/null", O_RDONLY);
        // Append mode keeps earlier output, and lets both streams name the same file without
        // overwriting each other.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(workingDirectory.c_str()) != 0)
            error = errno;
        if (error == 0) {
            // A job gets only its standard descriptors, as from launchd.
            platform::closeDescriptorsOnExec();
            ::execve(programPath.c_str(), args.data(), env.data());
            // Reached only when execve failed, since it does not return on success.
            error = errno;
        }
        [[maybe_unused]] ssize_t n = ::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(pidPipe[1]);
    ::close(errorPipe[1]);
    // The parent's write ends had to be closed first, otherwise the reads below would never see
    // end of file.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    long pid = 0;
    const bool gotPid = readFully(pidPipe[0], &pid, sizeof pid);
    ::close(pidPipe[0]);
    int execError = 0;
    // Blocks until the grandchild has either run exec or reported an error, so a normal return
    // means that the program was really started.
    const bool failed = readFully(errorPipe[0], &execError, sizeof execError);
    ::close(errorPipe[0]);
    // The second fork's errno is not passed on, so EAGAIN stands in for it.
    if (!gotPid || pid <= 0)
        throw std::system_error(EAGAIN, std::generic_category(), "fork");
    if (failed)
        throw std::system_error(execError, std::generic_category(), programPath);

    SimProcess process;
    process.pid = pid;
    // A program that has already ended gets 0 here, and the next liveProcesses call drops its
    // record.
    process.startTime = processStartTime(pid).value_or(0);
    process.name = program.filename().string();
    process.argv = argv;
    process.label = options.label;
    recordProcess(root, process);
    return process;
}

void recordProcess(const fs::path &root, const SimProcess &process)
{
    const auto dir = processDir(root);
    fs::create_directories(dir);
    const Json record = {{"pid", process.pid},
                         {"startTime", process.startTime},
                         {"name", process.name},
                         {"argv", process.argv},
                         {"label", process.label}};
    // The file is named by id, so a reused id replaces the old record. Writing to a temporary file
    // and renaming it keeps readers from seeing half a record, and the ".tmp" extension keeps
    // liveProcesses from reading it.
    const auto file = dir / (std::to_string(process.pid) + ".json");
    auto temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << record.dump() << "\n";
    }
    fs::rename(temp, file);
}

std::vector<SimProcess> liveProcesses(const fs::path &root)
{
    std::vector<SimProcess> result;
    std::error_code error;
    // With the error_code form a missing directory yields an empty list, the normal case before
    // anything was started.
    for (const auto &entry : fs::directory_iterator(processDir(root), error)) {
        if (entry.path().extension() != ".json")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, broken JSON gives a discarded value, which the object test filters
        // out; such a file is left in place.
        const Json record = Json::parse(text.str(), nullptr, false);
        if (!record.is_object())
            continue;
        SimProcess process;
        process.pid = record.value("pid", 0L);
        process.startTime = record.value("startTime", 0ULL);
        process.name = record.value("name", std::string());
        process.argv = record.value("argv", std::vector<std::string>());
        process.label = record.value("label", std::string());
        if (isAlive(process))
            result.push_back(std::move(process));
        else
            fs::remove(entry.path(), error);
    }
    return result;
}

bool signalProcess(const SimProcess &process, int signal)
{
    return isAlive(process) && ::kill(static_cast<pid_t>(process.pid), signal) == 0;
}

bool stopProcess(const SimProcess &process, std::chrono::milliseconds timeout)
{
    using namespace std::chrono;
    // When SIGTERM cannot be sent, the answer is true only if the process is already gone.
    if (!signalProcess(process, SIGTERM))
        return !isAlive(process);
    const auto deadline = steady_clock::now() + timeout;
    // Polling replaces waitpid, because a detached process is not a child of the caller.
    while (steady_clock::now() < deadline) {
        if (!isAlive(process))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    signalProcess(process, SIGKILL);
    // Waits up to 200 times 5 ms, about one second, for SIGKILL to take effect.
    for (int i = 0; i < 200 && isAlive(process); ++i)
        std::this_thread::sleep_for(5ms);
    return !isAlive(process);
}

void endSimProcesses(const fs::path &root, std::chrono::milliseconds timeout)
{
    // Keepers first, so that none starts its job again while the jobs end.
    auto processes = liveProcesses(root);
    // Each keeper is waited for in turn before any job is touched. The keepers remain in the list,
    // but stopping one that has ended returns at once.
    for (const auto &process : processes)
        if (process.argv.size() > 1 && process.argv[1] == "keep-alive")
            stopProcess(process, timeout);
    // With one thread per process the timeouts run side by side instead of adding up. The lambda
    // copies its data, and all threads are joined before the return.
    std::vector<std::thread> stoppers;
    for (const auto &process : processes)
        stoppers.emplace_back([process, timeout] { stopProcess(process, timeout); });
    for (auto &stopper : stoppers)
        stopper.join();
}

} // namespace vorn::macsim
