/*
 * Starts a child with its standard output on a pipe, then reads that pipe line by line under a
 * deadline. ServiceProcess takes the base address and, if asked for, the demo account from those
 * lines, and keeps the child and the pipe until stop() ends both. runServiceToEnd instead collects
 * standard error until the child closes it, then reaps the child. The HTTP helpers share no state
 * with either and need only a base address.
 */
#include "tests/sim/service/service_process.h"

#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char **environ;

namespace vorn::test {

namespace {

// Without errFd the service writes its errors to the test's own standard error,
// so that a service that stops early says why in the test's output.
pid_t spawnService(const std::vector<std::string> &arguments, int *outFd, int *errFd,
                   const std::vector<std::string> &prefix = {})
{
    int out[2], err[2] = {-1, -1};
    // O_CLOEXEC keeps the child from inheriting both pipe ends; the dup2 actions below make copies
    // without that flag, so only descriptors 1 and 2 reach it.
    if (pipe2(out, O_CLOEXEC) != 0 || (errFd && pipe2(err, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errFd)
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = prefix;
    all.push_back(serviceProgram().string());
    // With a prefix the program to start is its first word, and the service becomes one of its
    // arguments.
    const std::string program = all.front();
    all.insert(all.end(), arguments.begin(), arguments.end());
    // argv points into the strings of all, so all must not change from here until the spawn.
    std::vector<char *> argv;
    for (auto &item : all)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or reading would not see the end of the output when
    // the child exits.
    close(out[1]);
    if (errFd)
        close(err[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
    *outFd = out[0];
    if (errFd)
        *errFd = err[0];
    return pid;
}

// Reads one line within the time left; false at the end of the output or on time-out.
bool readLine(int fd, std::string &line, std::chrono::steady_clock::time_point deadline)
{
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd item{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check above, which decides
        // whether to give up.
        if (poll(&item, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char c;
        // Reading single bytes leaves everything after the newline in the pipe for the next call.
        ssize_t n = read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

int waitStatus(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ApiReply toReply(const httplib::Result &result)
{
    ApiReply reply;
    // Without a response the status stays 0, which no HTTP reply carries.
    if (!result)
        return reply;
    reply.status = result->status;
    reply.body = result->body;
    // The false turns off exceptions, so a body that is not JSON gives a discarded value.
    reply.json = nlohmann::ordered_json::parse(result->body, nullptr, false);
    return reply;
}

httplib::Headers headers(const std::string &bearer)
{
    httplib::Headers list;
    if (!bearer.empty())
        list.emplace("Authorization", "Bearer " + bearer);
    return list;
}

} // namespace

std::filesystem::path serviceProgram()
{
    return buildDir() / "bin" / "vorn-demo-service";
}

ServiceProcess::ServiceProcess(const std::filesystem::path &dataDir, std::vector<std::string> extra,
                               std::vector<std::string> prefix)
{
    std::vector<std::string> arguments{"--port", "0", "--data-dir", dataDir.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const bool createsDemo = std::find(arguments.begin(), arguments.end(), "--create-demo-account") != arguments.end();
    _pid = spawnService(arguments, &_out, nullptr, prefix);
    const auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
    std::string line;
    // On this return _baseUrl stays empty, so started() is false, while _pid and _out stay set for
    // the destructor to clean up.
    if (!readLine(_out, line, deadline) || line.rfind("http://", 0) != 0)
        return;
    _lines.push_back(line);
    const std::string base = line;
    // The password line ends the loop, so the e-mail line has to come before it.
    while (createsDemo && _demoPassword.empty() && readLine(_out, line, deadline)) {
        _lines.push_back(line);
        const std::string emailKey = "demo account e-mail: ", passwordKey = "demo account password: ";
        if (line.rfind(emailKey, 0) == 0)
            _demoEmail = line.substr(emailKey.size());
        if (line.rfind(passwordKey, 0) == 0)
            _demoPassword = line.substr(passwordKey.size());
    }
    _port = std::stoi(base.substr(base.rfind(':') + 1));
    _baseUrl = base;
}

ServiceProcess::~ServiceProcess()
{
    stop();
}

int ServiceProcess::stop()
{
    if (_pid <= 0)
        return -1;
    kill(_pid, SIGTERM);
    int status = waitStatus(_pid);
    // Marks the child as reaped, so the destructor's call after an explicit stop() does nothing.
    _pid = -1;
    close(_out);
    _out = -1;
    return status;
}

RunResult runServiceToEnd(const std::vector<std::string> &arguments)
{
    int out = -1, err = -1;
    pid_t pid = spawnService(arguments, &out, &err);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + kStateDeadline;
    std::string line;
    while (readLine(err, line, deadline))
        result.errorOutput += line + "\n";
    // Past the deadline the child may still run, and waitStatus would block on it; once killed it
    // gives status -1.
    if (std::chrono::steady_clock::now() >= deadline)
        kill(pid, SIGKILL);
    result.status = waitStatus(pid);
    close(out);
    close(err);
    return result;
}

ApiReply apiPost(const std::string &baseUrl, const std::string &path, const std::string &body,
                 const std::string &bearer)
{
    httplib::Client client(baseUrl);
    client.set_read_timeout(std::chrono::seconds(10));
    return toReply(client.Post(path.c_str(), headers(bearer), body, "application/json"));
}

ApiReply apiGet(const std::string &baseUrl, const std::string &path, const std::string &bearer)
{
    httplib::Client client(baseUrl);
    client.set_read_timeout(std::chrono::seconds(10));
    return toReply(client.Get(path.c_str(), headers(bearer)));
}

} // namespace vorn::test
