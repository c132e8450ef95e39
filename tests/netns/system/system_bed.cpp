/*
 * Sets up the world of the whole-system tests and looks at it from outside. SystemBed lays out
 * namespaces, a simulated Mac and environment variables, then starts the web page, resolver and
 * demo service on the server side; the app runs on the client side, as a line-driven driver
 * (AppDriver) or as the real program on a virtual display (RealApp), whose window is clicked by
 * position and read by pixel colour. The free functions take a namespace or folder, so they also
 * work without a bed, and several SystemBed methods pass them its own. The probes show one moment,
 * so a test that awaits a change has to poll.
 */
#include "tests/netns/system/system_bed.h"

#include "app/kit/palette.h"
#include "macsim/scutil.h"
#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/network_config.h"
#include "platform/process_runner.h"
#include "tests/netns/support/sockets.h"
#include "tests/netns/support/split_prefixes.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_window.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char *kHelperLabel = "com.vornpelto.vornhelper";
constexpr const char *kHelperErrorLog = "/var/log/com.vornpelto.vornhelper.err.log";

fs::path driverProgram()
{
    return buildDir() / "bin" / "vornapp-driver";
}

} // namespace

// Asks the service from inside its own namespace and picks one counter per node, such as
// "tcp_flows". No reply, a status other than 200 or a body that is not JSON gives an empty map,
// which a caller must not take for counters at zero.
std::map<std::string, int64_t> nodeCountersIn(const std::string &serverNamespace, const std::string &baseUrl,
                                              const char *field)
{
    std::map<std::string, int64_t> counts;
    NetnsBed::inNamespace(serverNamespace, [&] {
        httplib::Client client(baseUrl);
        client.set_read_timeout(seconds(10));
        const auto reply = client.Get("/v1/demo/nodes");
        if (!reply || reply->status != 200)
            return;
        // The last argument turns exceptions off: a body that does not parse comes back as a
        // discarded value.
        const auto json = nlohmann::json::parse(reply->body, nullptr, false);
        if (json.is_discarded())
            return;
        for (const auto &node : json["data"]["nodes"])
            counts[node["name"].get<std::string>()] = node[field].get<int64_t>();
    });
    return counts;
}

std::vector<std::string> tunDevicesIn(const std::string &name)
{
    const auto result = NetnsBed::runIn(name, {"ip", "-o", "link", "show"});
    std::vector<std::string> devices;
    // With -o each link is one line: "7: utun4: <...>" yields "utun4". The closing [:@] also
    // accepts the "utun4@..." form that ip prints for a link tied to another.
    static const std::regex device(R"(^\d+: (utun\d+)[:@])");
    std::istringstream lines(result.output);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_search(line, match, device))
            devices.push_back(match[1]);
    return devices;
}

int splitRoutesIn(const std::string &name, const std::string &device)
{
    int count = 0;
    for (const auto &route : NetnsBed::routesVia(name, device))
        for (const std::string prefix : kSplitPrefixes)
            if (route.starts_with(prefix + " "))
                ++count;
    return count;
}

// Joins every core.log below the folder, in whatever order the directory walk gives, so callers
// can look for a line but not compare times across files. A folder that does not exist yet gives
// an empty text, which lets a caller start polling early.
std::string coreLogsUnder(const fs::path &folder)
{
    std::string text;
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(folder, error))
        if (entry.path().filename() == "core.log")
            text += readFile(entry.path());
    return text;
}

// Each step waits for a sign that the one before it took effect, a colour on the screen or a line
// in the core's log, and the first sign that stays away ends it with false. The log is searched
// from its beginning, so a line left by an earlier sign-in would satisfy a wait at once: coreLog
// must start without one.
bool signInByClicks(const AppWindow &window, const std::string &email, const std::string &password,
                    const std::function<std::string()> &coreLog)
{
    // Window points of the 550 × 800 window: the sign-in page's e-mail and
    // password fields and its button, the service sheet's first service and
    // its confirm button; and points near the left end of the sign-in button
    // and the top of the confirm button, in the primary colour once the page
    // and the sheet are at rest.
    constexpr int kEmail[] = {295, 528}, kPassword[] = {295, 581}, kSignIn[] = {275, 688};
    constexpr int kFirstService[] = {275, 598}, kConfirmService[] = {275, 758};
    constexpr int kSignInButtonEnd[] = {30, 689}, kConfirmButtonTop[] = {125, 740};
    const auto logHas = [&](const std::string &line) {
        return waitUntil([&] { return coreLog().find(line) != std::string::npos; }, kStateDeadline, milliseconds(50));
    };
    if (!window.waitForColour(kSignInButtonEnd[0], kSignInButtonEnd[1], AppWindow::Colour::primary))
        return false;
    window.click(kEmail[0], kEmail[1]);
    window.replaceText(email);
    window.click(kPassword[0], kPassword[1]);
    window.replaceText(password);
    window.click(kSignIn[0], kSignIn[1]);
    // The demo account has two services: the service sheet rises after the
    // sign-in, and its first service is taken.
    if (!logHas("POST /v1/login -> 200") ||
        !window.waitForColour(kConfirmButtonTop[0], kConfirmButtonTop[1], AppWindow::Colour::primary))
        return false;
    window.click(kFirstService[0], kFirstService[1]);
    window.click(kConfirmService[0], kConfirmService[1]);
    return logHas("GET /v1/app/data -> 200");
}

// Starts the command with both its outputs appended to the log and returns its pid, or -1 when it
// could not be started. The command must not be empty, and the caller has to wait for the child.
// With ownGroup the child leads a new process group, so that a signal to -pid reaches everything
// that stays in it.
pid_t spawnWithLog(const std::vector<std::string> &command, const std::function<bool(const std::string &)> &drop,
                   const std::map<std::string, std::string> &extra, const fs::path &log, const fs::path &folder,
                   bool ownGroup)
{
    std::vector<std::string> environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // A name in extra is left out here even when drop() keeps it, so that the child never sees
        // two entries for one variable. Extra also wins over drop(): RealApp drops the inherited
        // DISPLAY and passes its own.
        if (!drop(name) && !extra.contains(name))
            environment.push_back(text);
    }
    for (const auto &[name, value] : extra)
        environment.push_back(name + "=" + value);
    // The pointers are taken only now that environment is complete: a later push_back could move
    // the strings and leave envp pointing at freed memory. The same holds for all and argv.
    std::vector<char *> envp;
    for (auto &item : environment)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = command;
    std::vector<char *> argv;
    for (auto &item : all)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    // Opened here and not in the child, so a relative log path counts from the test's folder, not
    // from the child's. The descriptor itself closes on exec; its copies at 1 and 2 stay open.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so a program that reads it does not hang.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    // The child changes folder before it runs the program, so relative arguments such as
    // "scripts/run" are found there.
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 stands for a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, and pid has no defined value
    // after a failure, hence the reset.
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    return pid;
}

long long millisSince(steady_clock::time_point start)
{
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

// Starts the driver with pipes for its input and output and its error output in the log, in the
// given namespace or, when the name is empty, in the caller's. Returns once the driver has said
// "ok ready", which it does after registering its channels and clearing the system proxy.
AppDriver::AppDriver(const std::string &clientNamespace, const fs::path &log)
{
    int in[2], out[2];
    // Close-on-exec keeps the test's ends out of the driver and other children. A child that held
    // in[1] would keep the driver from ever seeing the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> all;
    if (!clientNamespace.empty())
        all = {"ip", "netns", "exec", clientNamespace};
    all.push_back(driverProgram().string());
    std::vector<char *> argv;
    for (auto &item : all)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // Only the test's own ends stay open here. With the test's copy of out[1] closed, a driver
    // that ends brings an end of file, which readLine() reports at once instead of waiting out its
    // limit.
    _in.reset(in[1]);
    _out.reset(out[0]);
    if (rc != 0) {
        _pid = -1;
        throw std::runtime_error("cannot start vornapp-driver");
    }
    if (readLine(seconds(30)) != "ok ready")
        throw std::runtime_error("vornapp-driver did not start");
}

// Asks for the orderly exit first, so that the app takes its connection down, and uses SIGKILL
// only when the process is still there ten seconds later. After kill() there is nothing left to
// do, since _pid is -1.
AppDriver::~AppDriver()
{
    if (_pid > 0) {
        send("quit", seconds(30));
        const auto deadline = steady_clock::now() + seconds(10);
        int status = 0;
        while (::waitpid(_pid, &status, WNOHANG) == 0 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        // Zero means still running. When the loop above has already reaped the child, waitpid
        // returns -1 here and no signal is sent.
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
}

// Sends one command and returns its one-line answer, or an empty string when the driver is gone,
// the write fails or the limit passes. The limit must cover the slowest command: an answer that
// comes after it stays in the pipe and would be read as the next command's.
std::string AppDriver::send(const std::string &command, seconds limit)
{
    if (_pid <= 0)
        return {};
    const std::string line = command + "\n";
    if (::write(_in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return {};
    return readLine(limit);
}

// Bytes after the newline stay in _buffer for the next call, and a line that arrives in pieces,
// "ok re" and then "ady\n", is put together there.
std::string AppDriver::readLine(seconds limit)
{
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (const auto end = _buffer.find('\n'); end != std::string::npos) {
            std::string line = _buffer.substr(0, end);
            _buffer.erase(0, end + 1);
            return line;
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return {};
        pollfd item{_out.get(), POLLIN, 0};
        // A timeout or an interrupted poll goes round again. The deadline is a fixed point in
        // time, so interruptions do not stretch the wait.
        if (::poll(&item, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[512];
        const ssize_t n = ::read(_out.get(), chunk, sizeof chunk);
        if (n <= 0)
            return {};
        _buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Ends the driver as a crash would, with no "quit" and so no disconnect. The child is reaped at
// once, and _pid = -1 turns later send() calls and the destructor into no-ops.
void AppDriver::kill()
{
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
}

std::string xdotoolOn(const std::string &display, const std::vector<std::string> &arguments)
{
    platform::ProcessOptions options;
    options.environment["DISPLAY"] = display;
    options.timeout = seconds(30);
    return platform::runProcess("xdotool", arguments, options).output;
}

// The app gets a session bus and keyring of its own; the inherited bus address is dropped so that
// it cannot reach the test's. "ip netns exec" replaces itself with the command it runs, so _pid is
// the session bus runner's, which terminate() builds on.
RealApp::RealApp(const std::string &clientNamespace, const VirtualDisplay &display, const fs::path &log)
    : _window(display)
{
    // The app as a user starts it: no test variable, a real display.
    static const std::set<std::string> dropped = {"VORN_TEST", "QT_QPA_PLATFORM", "DISPLAY",
                                                  "DBUS_SESSION_BUS_ADDRESS"};
    _pid = spawnWithLog(
        {"ip", "netns", "exec", clientNamespace, "dbus-run-session", "--", "bash",
         (sourceDir() / "scripts/with-keyring").string(), (bundleDir() / "Contents/MacOS/vornapp").string()},
        [](const std::string &name) { return dropped.contains(name); }, {{"DISPLAY", display.name()}}, log);
    if (_pid < 0)
        throw std::runtime_error("cannot start vornapp");
}

// Does nothing when the test has already called terminate() itself.
RealApp::~RealApp()
{
    terminate(seconds(10));
}

// Polls until a visible window has one of the two titles, then keeps its id and its place on the
// screen. Clicks and colour checks add that place to their points, so this must succeed before
// them, and again if the window moves.
bool AppWindow::find(milliseconds limit)
{
    const auto deadline = steady_clock::now() + limit;
    // Matches across the line break of the --shell output: "X=120" and "Y=40" on two lines give
    // 120 and 40. The sign allows for a window that starts left of or above the screen.
    static const std::regex position(R"(X=(-?\d+)\s+Y=(-?\d+))");
    while (steady_clock::now() < deadline) {
        std::istringstream windows(xdotoolOn(_display, {"search", "--onlyvisible", "--name", "沃恩加速器|Vorn VPN"}));
        std::string window;
        if (std::getline(windows, window) && !window.empty()) {
            const auto geometry = xdotoolOn(_display, {"getwindowgeometry", "--shell", window});
            std::smatch match;
            if (std::regex_search(geometry, match, position)) {
                _id = static_cast<uint32_t>(std::stoul(window));
                _x = std::stoi(match[1]);
                _y = std::stoi(match[2]);
                return true;
            }
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
}

// Takes a point of the window: with the window at (100, 50), the point (274, 147) is clicked at
// (374, 197). --sync waits for the pointer to arrive, so that the click does not fall on its old
// place.
void AppWindow::click(int x, int y) const
{
    xdotoolOn(_display, {"mousemove", "--sync", std::to_string(_x + x), std::to_string(_y + y), "click", "1"});
}

// The keys go to whatever has the focus, so click the field first. Selecting all and deleting
// clears what it held; otherwise the new text would be added to it.
void AppWindow::replaceText(const std::string &text) const
{
    xdotoolOn(_display, {"key", "ctrl+a", "BackSpace"});
    xdotoolOn(_display, {"type", "--delay", "15", text});
}

// True when the pixel has exactly the role's colour in the light or the dark theme, so callers
// need not know which is on. A blend, as in the middle of a fade, does not count, and neither does
// a pixel that cannot be read.
bool AppWindow::hasColour(int x, int y, Colour colour) const
{
    const auto role = [&](const app::AppThemeColors &theme) {
        switch (colour) {
        case Colour::primary:
            // The mask drops the alpha byte that QColor::rgb() puts on top: 0xFF336699 becomes
            // 0x336699.
            return theme.primary.rgb() & 0xFFFFFF;
        case Colour::secondary:
            return theme.secondary.rgb() & 0xFFFFFF;
        case Colour::background:
            return theme.background.rgb() & 0xFFFFFF;
        case Colour::divider:
            break;
        }
        return theme.divider.rgb() & 0xFFFFFF;
    };
    const auto pixel = screenPixel(_display, _x + x, _y + y);
    return pixel && (*pixel == role(app::AppThemeColors::light()) || *pixel == role(app::AppThemeColors::dark()));
}

bool AppWindow::waitForColour(int x, int y, Colour colour, milliseconds limit) const
{
    return waitUntil([&] { return hasColour(x, y, colour); }, limit, milliseconds(50));
}

// This point has the primary colour only once the page has stopped sliding, so a click made after
// it lands where it is meant to.
bool waitForMainScreen(const AppWindow &window)
{
    constexpr int kConnectButtonCorner[] = {404, 668};
    return window.waitForColour(kConnectButtonCorner[0], kConnectButtonCorner[1], AppWindow::Colour::primary);
}

// Returns the app's exit status, or -1 when nothing was running, a signal ended it or it had to be
// killed after the limit. Either way the child is reaped and a second call returns -1.
int RealApp::terminate(milliseconds limit)
{
    if (_pid <= 0)
        return -1;
    // The session bus runner does not pass signals on: the app itself (its
    // child) gets SIGTERM, and the runner ends with the app's exit status.
    std::istringstream children(
        readFile("/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children"));
    bool signalled = false;
    for (long child = 0; children >> child;) {
        std::error_code error;
        // The exe link names the program that really runs: while the child is still the shell of
        // with-keyring it reads "bash" and is passed over. A child that has just gone gives an
        // empty path, which does not match either.
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error).filename() == "vornapp")
            signalled = ::kill(static_cast<pid_t>(child), SIGTERM) == 0;
    }
    // No app found among the children, perhaps because it has not started yet: the runner itself
    // is told to end.
    if (!signalled)
        ::kill(_pid, SIGTERM);
    const auto deadline = steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(_pid, &status, WNOHANG)) == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    if (done == 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &status, 0);
    }
    _pid = -1;
    return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The order matters. The variables come before the service and the app because child processes
// inherit them when they start, and HOME and TMPDIR need the simulated Mac's root. The service's
// address is known only after it has started, so VORN_API_BASE is set last.
SystemBed::SystemBed()
{
    _dir = std::make_unique<TempDir>("vorn system");
    _net = std::make_unique<NetnsBed>();
    _sim = std::make_unique<SimMac>();
    _home = std::make_unique<ScopedEnv>("HOME", (_sim->root() / "Users/me").string());
    _tmp = std::make_unique<ScopedEnv>("TMPDIR", (_sim->root() / "private/tmp").string());
    // The helper's own lines, for the failure reports of the tests.
    _logLevel = std::make_unique<ScopedEnv>("HELPER_LOG_LEVEL", "info");
    fs::create_directories(_sim->root() / "Users/me");
    fs::create_directories(_sim->root() / "private/tmp");
    // A socket belongs to the namespace of the thread that creates it, so both servers are built
    // inside the server's, where their addresses exist.
    _net->inServer([&] {
        _page = std::make_unique<HttpServer>(NetnsBed::kRemoteV4, 80);
        _dns = std::make_unique<DnsResponder>(NetnsBed::kResolverV4, 53);
    });
    _service = std::make_unique<ServiceProcess>(
        _dir->path() / "service",
        std::vector<std::string>{"--create-demo-account", "--node-controls", "--listen", NetnsBed::kRemoteV4},
        std::vector<std::string>{"ip", "netns", "exec", _net->serverNamespace()});
    if (!_service->started())
        throw std::runtime_error("the demo service did not start in the server namespace");
    _api = std::make_unique<ScopedEnv>("VORN_API_BASE", _service->baseUrl());
}

SystemBed::~SystemBed()
{
    // The helper and its keeper first: they run in the client namespace.
    _sim->endProcesses();
    // The service, the page and the resolver go before _net, in whose server namespace they live.
    // The variables that point into the simulated Mac go before _sim.
    _service.reset();
    _net->inServer([&] {
        _page.reset();
        _dns.reset();
    });
    _net.reset();
    _api.reset();
    _logLevel.reset();
    _tmp.reset();
    _home.reset();
    _sim.reset();
}

// The caller owns the driver and must let go of it before the bed: it runs in the bed's client
// namespace, and its orderly exit needs that world in place.
std::unique_ptr<AppDriver> SystemBed::startApp()
{
    return std::make_unique<AppDriver>(_net->clientNamespace(), _dir->path() / "driver.log");
}

// The driver splits the line at blanks, so neither the e-mail nor the password may contain one.
std::string SystemBed::signInCommand() const
{
    return "signin " + _service->demoEmail() + " " + _service->demoPassword();
}

bool SystemBed::stopNode(const std::string &name) const
{
    bool stopped = false;
    _net->inServer([&] {
        httplib::Client client(_service->baseUrl());
        client.set_read_timeout(seconds(10));
        const auto reply =
            client.Post("/v1/demo/nodes/stop", nlohmann::json{{"name", name}}.dump(), "application/json");
        stopped = reply && reply->status == 200;
    });
    return stopped;
}

std::map<std::string, int64_t> SystemBed::nodeFlows() const
{
    return nodeCountersIn(_net->serverNamespace(), _service->baseUrl(), "tcp_flows");
}

std::map<std::string, int64_t> SystemBed::nodeDatagrams() const
{
    return nodeCountersIn(_net->serverNamespace(), _service->baseUrl(), "udp_datagrams");
}

// With --noproxy "*" curl ignores any proxy variable, so only the client's routes decide the way.
// -f turns an HTTP error into a failed exit, and each failure comes back as an empty string.
std::string SystemBed::fetchPlain() const
{
    const auto result = NetnsBed::runIn(_net->clientNamespace(), {"curl", "-fsS", "--noproxy", "*", "--max-time", "10",
                                                                  std::string("http://") + NetnsBed::kRemoteV4 + ":" +
                                                                      std::to_string(pagePort()) + "/"});
    return result.exitStatus == 0 ? result.output : std::string();
}

std::string SystemBed::fetchThroughProxy(int port) const
{
    const auto result =
        NetnsBed::runIn(_net->clientNamespace(),
                        {"curl", "-fsS", "--max-time", "10", "--proxy", "http://127.0.0.1:" + std::to_string(port),
                         std::string("http://") + NetnsBed::kRemoteV4 + ":" + std::to_string(pagePort()) + "/"});
    return result.exitStatus == 0 ? result.output : std::string();
}

// Sends one query straight to the resolver's address over UDP, so it too follows the client's
// routes, and waits up to five seconds for a reply.
bool SystemBed::lookUp() const
{
    bool answered = false;
    _net->inClient([&] {
        const SocketAddress to = SocketAddress::make(NetnsBed::kResolverV4, 53);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::string query = dnsQuery(0x5a5a, "www.example.test");
        if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr *>(&to.storage), to.length()) ==
            static_cast<ssize_t>(query.size())) {
            pollfd item{fd, POLLIN, 0};
            uint8_t reply[512];
            // A DNS header is 12 bytes, so a real reply is longer, and its first two bytes repeat
            // the query's id. recv is reached only when poll has reported data, so it does not
            // block.
            answered = ::poll(&item, 1, 5000) == 1 && ::recv(fd, reply, sizeof reply, 0) > 12 &&
                       (reply[0] << 8 | reply[1]) == 0x5a5a;
        }
        ::close(fd);
    });
    return answered;
}

std::vector<std::string> SystemBed::tunDevices() const
{
    return tunDevicesIn(_net->clientNamespace());
}

int SystemBed::splitRoutes(const std::string &device) const
{
    return splitRoutesIn(_net->clientNamespace(), device);
}

std::vector<std::string> SystemBed::helperStoreKeys() const
{
    std::vector<std::string> keys;
    const platform::Json store = macsim::readDynamicStore(_sim->root());
    for (auto it = store.begin(); it != store.end(); ++it)
        if (it.key().find("-helper-utun") != std::string::npos)
            keys.push_back(it.key());
    return keys;
}

// True as soon as one service has a proxy that is both switched on and set to 127.0.0.1. A proxy
// at another host, or an address left behind with its switch off, does not count; the port is not
// looked at.
bool proxyOfOursSetIn(const fs::path &simRoot)
{
    // relative_path() drops the leading slash. Joining an absolute path would discard simRoot and
    // read the real system's file.
    const auto config =
        platform::NetworkConfigStore(simRoot / fs::path(platform::kNetworkPreferencesPath).relative_path()).read();
    for (const auto *service : config.orderedServices()) {
        const auto proxies =
            service->protocols.value(platform::kSCNetworkProtocolTypeProxies, platform::Json::object());
        for (const char *kind : {"HTTP", "HTTPS", "SOCKS"}) {
            const std::string enable = std::string(kind) + "Enable", host = std::string(kind) + "Proxy";
            if (proxies.value(enable, 0) == 1 && proxies.value(host, std::string()) == "127.0.0.1")
                return true;
        }
    }
    return false;
}

// Finds processes by the sim root variable they inherited, so one that has detached from its
// parent is still found. Returns "pid name; " for each, or an empty string. simRoot must be
// spelled just as the processes got it.
std::string processesOfWorld(const fs::path &simRoot)
{
    const std::string marker = std::string(platform::kSimRootVariable) + "=" + simRoot.string();
    std::string found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()))
            continue;
        const std::string environment = readFile(entry.path() / "environ");
        for (size_t at = 0; at < environment.size();) {
            // Entries end with a zero byte; min() covers a last entry without one. In "A=1\0B=2"
            // the entries run from 0 to 3 and from 4 to 7. The whole entry is compared, so a root
            // "/tmp/a" does not match "/tmp/ab".
            const size_t end = std::min(environment.find('\0', at), environment.size());
            if (environment.compare(at, end - at, marker) == 0) {
                std::string name = readFile(entry.path() / "comm");
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                found += pid + " " + name + "; ";
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

bool SystemBed::proxyOfOursSet() const
{
    return proxyOfOursSetIn(_sim->root());
}

// Lists in words what a connection would leave behind; an empty string means none of it was found.
// Unlike splitRoutes(), it reports a split route through any device.
std::string SystemBed::leftovers() const
{
    std::string found;
    for (const auto &device : tunDevices())
        found += "device " + device + "; ";
    // Without a family option ip shows the IPv4 routes alone, so each family is asked for.
    for (const char *family : {"-4", "-6"}) {
        const auto routes = NetnsBed::runIn(_net->clientNamespace(), {"ip", family, "route", "show"});
        std::istringstream lines(routes.output);
        std::string line;
        while (std::getline(lines, line))
            for (const std::string prefix : kSplitPrefixes)
                if (line.starts_with(prefix + " "))
                    found += "route " + line + "; ";
    }
    for (const auto &key : helperStoreKeys())
        found += "store key " + key + "; ";
    if (proxyOfOursSet())
        found += "proxy of ours; ";
    return found;
}

// Returns an empty string as soon as nothing is left, or what the last look found once the limit
// has passed. It looks at least once, even with a limit of zero.
std::string SystemBed::waitClean(milliseconds limit) const
{
    const auto deadline = steady_clock::now() + limit;
    std::string found = leftovers();
    while (!found.empty() && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
        found = leftovers();
    }
    return found;
}

void SystemBed::setRestartThrottle(milliseconds throttle) const
{
    // Read, change and write back, so that the other settings keep their values.
    auto settings = macsim::readSettings(_sim->root());
    settings.throttleIntervalMs = static_cast<int>(throttle.count());
    macsim::writeSettings(_sim->root(), settings);
}

// Takes the pid from a line such as "PID" = 4321; in the listing. Zero means that the listing has
// no such line, as when the helper is not running.
long SystemBed::helperPid() const
{
    const auto listed = _sim->launchctl({"list", kHelperLabel});
    std::smatch match;
    static const std::regex pidLine("\"PID\" = ([0-9]+);");
    return std::regex_search(listed.output, match, pidLine) ? std::stol(match[1]) : 0;
}

std::string SystemBed::helperLog() const
{
    return readFile(_sim->path(kHelperErrorLog));
}

std::string SystemBed::coreLog() const
{
    return coreLogsUnder(_sim->root() / "Users");
}

} // namespace vorn::test
