// The namespace test bed; see netns_bed.h.
#include "tests/netns/support/netns_bed.h"

#include "platform/netns_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace vorn::test {
namespace {

// Builds two network namespaces joined by a veth pair by running the ip program, and takes them
// down again. The constructor sweeps away the namespaces of dead processes, then issues its ip
// commands in order; when one fails it throws, and the same removal that the destructor uses runs
// before the exception leaves. Names carry the prefix and the process id, which is how the sweep
// tells whose process has gone. Test code gets into a namespace on a thread that has entered it,
// or as a program under ip netns exec.
constexpr const char *kPrefix = "vornt-";

platform::ProcessResult runIp(const std::vector<std::string> &arguments)
{
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    return platform::runProcess("ip", arguments, options);
}

// Beds whose process has gone (a crashed run) are removed.
void removeAbandonedBeds()
{
    const auto listing = runIp({"netns", "list"});
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        // ip may print an id after the name, as in "vornt-4321-0-c (id: 0)", so the name ends at
        // the first space; without one, find gives npos and substr keeps the whole line.
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        const std::string rest = name.substr(std::string(kPrefix).size());
        // "vornt-4321-0-c" leaves "4321-0-c", so the pid is 4321. atol gives 0 for text that is no
        // number, and the pid > 0 test then leaves that namespace alone.
        const pid_t pid = pid_t(std::atol(rest.substr(0, rest.find('-')).c_str()));
        // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, does
        // not show that it has gone.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
            runIp({"netns", "del", name});
    }
}

} // namespace

bool NetnsBed::available(std::string *why)
{
    auto fail = [&](const char *reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (geteuid() != 0)
        return fail("the namespace test bed needs root");
    if (!platform::findProgram("ip", ""))
        return fail("the namespace test bed needs iproute2");
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return fail("the namespace test bed needs /dev/net/tun");
    return true;
}

NetnsBed::NetnsBed()
{
    // Keeps the names of beds made by one process apart, also when several threads make them.
    static std::atomic<int> sequence{0};
    removeAbandonedBeds();
    const std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    _client = base + "-c";
    _server = base + "-s";
    try {
        // Set before the first command, so that removeAll does its work even when only one
        // namespace was made; the destructor does not run for an object whose constructor threw.
        _made = true;
        ip("", {"netns", "add", _client});
        ip("", {"netns", "add", _server});
        ip(_client, {"link", "set", "lo", "up"});
        ip(_server, {"link", "set", "lo", "up"});
        // The peer is created directly in the server namespace, which therefore has to exist by
        // now.
        ip(_client, {"link", "add", "en0", "type", "veth", "peer", "name", "eth0", "netns", _server});
        ip(_client, {"addr", "add", std::string(kClientV4) + "/30", "dev", "en0"});
        ip(_client, {"addr", "add", std::string(kClientV6) + "/64", "dev", "en0", "nodad"});
        ip(_server, {"addr", "add", std::string(kServerV4) + "/30", "dev", "eth0"});
        ip(_server, {"addr", "add", std::string(kServerV6) + "/64", "dev", "eth0", "nodad"});
        ip(_client, {"link", "set", "en0", "up"});
        ip(_server, {"link", "set", "eth0", "up"});
        ip(_client, {"route", "add", "default", "via", kServerV4, "dev", "en0"});
        ip(_client, {"-6", "route", "add", "default", "via", kServerV6, "dev", "en0"});
        for (const char *address : {kRemoteV4, kResolverV4})
            ip(_server, {"addr", "add", std::string(address) + "/32", "dev", "lo"});
        // Without nodad an IPv6 address stays tentative (and cannot be bound)
        // until duplicate address detection has run, later and at its own pace.
        for (const char *address : {kRemoteV6, kResolverV6})
            ip(_server, {"addr", "add", std::string(address) + "/128", "dev", "lo", "nodad"});
    } catch (...) {
        removeAll();
        throw;
    }
}

NetnsBed::~NetnsBed()
{
    removeAll();
}

void NetnsBed::removeAll() noexcept
{
    if (!_made)
        return;
    _made = false;
    try {
        // Through runIp, not ip, because a failed deletion must not throw here: if the server
        // namespace was never made, its deletion just fails.
        runIp({"netns", "del", _client});
        runIp({"netns", "del", _server});
    } catch (...) {
    }
}

void NetnsBed::ip(const std::string &name, const std::vector<std::string> &arguments) const
{
    std::vector<std::string> full;
    // The -n option has to stand before the ip command proper. An empty name runs ip in the
    // caller's own namespace, as "netns add" needs.
    if (!name.empty())
        full = {"-n", name};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const auto result = runIp(full);
    if (!result.succeeded()) {
        std::string command = "ip";
        for (const auto &part : full)
            command += " " + part;
        throw std::runtime_error(command + ": " + result.output);
    }
}

void NetnsBed::inNamespace(const std::string &name, const std::function<void()> &fn)
{
    std::exception_ptr failure;
    // setns moves only the calling thread, so a thread of its own leaves the caller in its
    // namespace.
    std::thread thread([&] {
        try {
            const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    close(fd);
                throw std::runtime_error("cannot enter network namespace " + name);
            }
            close(fd);
            fn();
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // over and thrown again after the join.
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

platform::ProcessResult NetnsBed::runIn(const std::string &name, const std::vector<std::string> &argv,
                                        std::chrono::milliseconds timeout)
{
    std::vector<std::string> arguments{"netns", "exec", name};
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    platform::ProcessOptions options;
    options.timeout = timeout;
    return platform::runProcess("ip", arguments, options);
}

void NetnsBed::addressDevice(const std::string &device) const
{
    ip(_client, {"addr", "add", kTunV4, "peer", kTunPeerV4, "dev", device});
    ip(_client, {"addr", "add", std::string(kTunV6) + "/126", "dev", device, "nodad"});
}

void NetnsBed::routeIntoDevice(const std::string &device) const
{
    if (auto refusal = platform::refuseHostNetworkNamespace("/run/netns/" + _client))
        throw std::runtime_error(*refusal);
    for (const char *prefix : {"0.0.0.0/1", "128.0.0.0/1"})
        ip(_client, {"route", "add", prefix, "dev", device});
    for (const char *prefix : {"::/1", "8000::/1"})
        ip(_client, {"-6", "route", "add", prefix, "dev", device});
}

std::vector<std::string> NetnsBed::routesVia(const std::string &name, const std::string &device)
{
    std::vector<std::string> routes;
    for (const char *family : {"-4", "-6"}) {
        const auto result = runIp({"-n", name, family, "route", "show", "table", "all"});
        std::istringstream lines(result.output);
        std::string line;
        // The space or line end after the name keeps "tun1" from matching a route of "tun10".
        while (std::getline(lines, line))
            if (line.find("dev " + device + " ") != std::string::npos || line.ends_with("dev " + device))
                routes.push_back(line);
    }
    return routes;
}

bool NetnsBed::hasDevice(const std::string &device) const
{
    return runIp({"-n", _client, "link", "show", "dev", device}).succeeded();
}

} // namespace vorn::test
