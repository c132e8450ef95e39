/*
 * Runs a program to its end and gathers its output and exit status, with optional input and time
 * limit. runProcess resolves the name, prepares arguments, environment and pipes, forks, and
 * learns through a separate error pipe whether exec worked. One poll loop then feeds the input and
 * drains the outputs together, so that neither process waits on a full pipe the other is not
 * emptying. After that the child is awaited under the same deadline and reaped. Failures to start
 * throw std::system_error; a time-out or a fatal signal is reported in the result.
 */
#include "platform/process_runner.h"

#include "platform/inherited_descriptors.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace vorn::platform {
namespace {

// Close-on-exec keeps these ends out of the started program and out of children that other threads
// start at the same moment. The copies made by dup2 in the child do not carry the flag, so its
// standard streams stay open.
void makePipe(UniqueFd &readEnd, UniqueFd &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
}

// The caller's settings go over the inherited environment: a name with a value is set or replaced,
// a name without one is removed. The map leaves each name once.
std::vector<std::string> childEnvironment(const ProcessOptions &options)
{
    std::map<std::string, std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        // Only the first equals sign splits, so "A=b=c" is A with the value "b=c"; an entry
        // without one is dropped.
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto &[name, value] : options.environment) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    std::vector<std::string> result;
    result.reserve(env.size());
    for (const auto &[name, value] : env)
        result.push_back(name + "=" + value);
    return result;
}

// Writes to a pipe whose reader may have gone, without letting SIGPIPE end the
// calling process: the signal is blocked for this thread and a pending one consumed.
ssize_t writeNoSigpipe(int fd, const char *data, size_t size)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const ssize_t n = ::write(fd, data, size);
    const int writeErrno = errno;
    if (n < 0 && writeErrno == EPIPE) {
        const timespec zero{0, 0};
        // The zero time-out makes this return at once with -1 when no signal is pending, which
        // ends the loop.
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    // runProcess tells EAGAIN and EINTR from real failures by errno, which the signal calls may
    // have changed.
    errno = writeErrno;
    return n;
}

// Whether the child has ended (or ends) by the deadline; it is not reaped here.
bool exitsBy(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    siginfo_t info{};
    const auto ended = [&] {
        // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid
        // tells the two apart. WNOWAIT leaves the status for the waitpid in runProcess.
        info.si_pid = 0;
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    };
    // A process descriptor becomes readable when the process ends; without one
    // (an old kernel) the wait looks every 10 ms.
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        // Asked before the clock, so a child that has already ended counts as in time even if the
        // deadline has just passed.
        if (ended())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pidFd) {
            // The cast above rounds down, so one millisecond is added: with 2.7 ms left, poll
            // waits 3 instead of waking early. The cap keeps the number within int, and the loop
            // simply waits again.
            pollfd fd{pidFd.get(), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000 * 1000)));
        } else {
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count() + 1, 10)));
        }
    }
}

bool isExecutableFile(const std::filesystem::path &path)
{
    std::error_code error;
    // Directories often carry the execute bit too, hence the test for a regular file. The
    // error_code form answers false for a missing path instead of throwing.
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::optional<std::filesystem::path> findProgram(const std::string &program, const std::string &searchPath)
{
    if (program.empty())
        return std::nullopt;
    // A name with a slash is a path already and is not searched for.
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program))
            return std::filesystem::path(program);
        return std::nullopt;
    }
    std::string path = searchPath;
    if (path.empty()) {
        const char *env = std::getenv("PATH");
        path = env ? env : "/usr/bin:/bin";
    }
    size_t start = 0;
    // start may equal the size: after a trailing colon there is one more, empty entry to try.
    while (start <= path.size()) {
        const auto end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry stands for the current directory, so "/bin::/usr/bin" tries it second.
        if (dir.empty())
            dir = ".";
        const auto candidate = std::filesystem::path(dir) / program;
        if (isExecutableFile(candidate))
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

ProcessResult runProcess(const std::string &program, const std::vector<std::string> &arguments,
                         const ProcessOptions &options)
{
    const auto resolved = findProgram(program, options.searchPath);
    if (!resolved)
        throw std::system_error(ENOENT, std::generic_category(), program);

    // Everything the child needs is prepared before fork: after fork only
    // async-signal-safe calls run.
    const std::string executable = resolved->string();
    std::vector<std::string> argvStorage;
    // argv[0] is the name as the caller gave it; execve gets the path that was found.
    argvStorage.push_back(program);
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    // These point into argvStorage, so they are collected only once it is complete; a later
    // push_back could move the strings.
    std::vector<char *> argv;
    for (auto &arg : argvStorage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto envStorage = childEnvironment(options);
    std::vector<char *> envp;
    for (auto &entry : envStorage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    UniqueFd outRead, outWrite, inRead, inWrite, errorRead, errorWrite, stderrRead, stderrWrite;
    makePipe(outRead, outWrite);
    // When errors are joined or not wanted, stderrRead stays empty and drops out of the poll loop.
    const bool captureErrors = !options.joinStandardError && options.captureStandardError;
    if (captureErrors)
        makePipe(stderrRead, stderrWrite);
    makePipe(errorRead, errorWrite); // carries errno of a failed exec
    if (options.input)
        makePipe(inRead, inWrite);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // Child.
        if (options.ownProcessGroup)
            ::setpgid(0, 0);
        ::dup2(options.input ? inRead.get() : devNull.get(), STDIN_FILENO);
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(options.joinStandardError ? outWrite.get()
               : captureErrors           ? stderrWrite.get()
                                         : devNull.get(),
               STDERR_FILENO);
        // The signal mask survives exec. Signals blocked in the calling thread would otherwise
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // errorWrite has to be usable after this call, since a failed execve still reports through
        // it.
        closeDescriptorsOnExec();
        ::execve(executable.c_str(), argv.data(), envp.data());
        // execve returns only on failure. _exit then ends the child without running the parent's
        // exit handlers or flushing its copied stdio buffers.
        const int code = errno;
        [[maybe_unused]] auto written = ::write(errorWrite.get(), &code, sizeof code);
        ::_exit(127);
    }

    if (options.ownProcessGroup)
        ::setpgid(pid, pid); // also here, so that the group exists whichever runs first
    // The parent must give up its copies of the child's ends before reading. While it held a write
    // end, the matching read would never see end of file, and the read just below would hang after
    // a successful exec.
    outWrite.reset();
    stderrWrite.reset();
    errorWrite.reset();
    inRead.reset();

    int execErrno = 0;
    // Waits until exec is decided: success closes the child's end through close-on-exec and gives
    // 0 bytes, failure gives a whole int.
    if (::read(errorRead.get(), &execErrno, sizeof execErrno) == static_cast<ssize_t>(sizeof execErrno)) {
        // The failed child is reaped before the throw, so no zombie remains.
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::system_error(execErrno, std::generic_category(), program);
    }

    ProcessResult result;
    // The conditional yields a temporary string in either case, and the reference keeps it alive
    // to the end of the function.
    const std::string &input = options.input ? *options.input : std::string();
    size_t inputOffset = 0;
    // Empty input must still reach the child as an end of file, so the pipe is closed at once.
    if (options.input && input.empty())
        inWrite.reset();
    // poll promises room for some bytes, not for all. A blocking write of a large input could
    // stall here while the child stalls on output that nobody reads.
    if (inWrite.get() >= 0)
        ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

    const bool limited = options.timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
    char buffer[16384];
    // Ends when both outputs are closed, not when the input is used up; input the child has not
    // taken by then is dropped.
    while (outRead.get() >= 0 || stderrRead.get() >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {outRead.get(), POLLIN, 0}; // a negative descriptor is skipped by poll
        // Slot 0 belongs to the output, so 0 can mean "not polled" for the other two.
        const nfds_t inputSlot = inWrite.get() >= 0 ? count++ : 0;
        if (inputSlot)
            fds[inputSlot] = {inWrite.get(), POLLOUT, 0};
        const nfds_t errorSlot = stderrRead.get() >= 0 ? count++ : 0;
        if (errorSlot)
            fds[errorSlot] = {stderrRead.get(), POLLIN, 0};
        int waitMs = -1;
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped because a negative number would make poll wait without limit.
            waitMs = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int ready = ::poll(fds, count, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A negative pid in kill addresses the whole process group, so children the program
        // started in it end as well.
        if (ready == 0 && limited && std::chrono::steady_clock::now() >= deadline) {
            ::kill(options.ownProcessGroup ? -pid : pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (inputSlot && (fds[inputSlot].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = writeNoSigpipe(inWrite.get(), input.data() + inputOffset, input.size() - inputOffset);
            if (n > 0)
                inputOffset += static_cast<size_t>(n);
            // An error such as EPIPE means the child reads no more. Only its input is closed; its
            // output is still collected.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                inWrite.reset();
            else if (inputOffset >= input.size())
                inWrite.reset();
        }
        // POLLHUP can arrive while data is still in the pipe, so the descriptor is closed only
        // once read returns 0 or fails for good.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(outRead.get(), buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                outRead.reset();
        }
        if (errorSlot && (fds[errorSlot].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(stderrRead.get(), buffer, sizeof buffer);
            if (n > 0)
                result.errorOutput.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                stderrRead.reset();
        }
    }
    // A child that closed its outputs but still reads its input now sees the end of it and can
    // exit.
    inWrite.reset();

    // A child may close its output and go on running: the time-out covers the
    // wait for its exit too.
    if (limited && !result.timedOut && !exitsBy(pid, deadline)) {
        ::kill(options.ownProcessGroup ? -pid : pid, SIGKILL);
        result.timedOut = true;
    }
    // Reaps the child on every path, after a kill as well, because exitsBy leaves it waiting.
    // Without a time limit this lasts until the child exits.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: SIGKILL is 9, so a child killed at the deadline shows 137.
        result.signaled = true;
        result.exitStatus = 128 + WTERMSIG(status);
    }
    return result;
}

} // namespace vorn::platform
