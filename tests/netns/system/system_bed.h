// The whole system in the namespace test bed: the demo service with its SOCKS5
// nodes, an HTTP server and a DNS responder in the server namespace; in the
// client namespace the application's code (vornapp-driver: the host channels,
// the stand-in core and the connection controller), the helper that the app's
// own installer puts into the simulated root, and the simulated launchd that
// runs it. "Nothing left behind" is one check for every test.
#pragma once

#include "platform/unique_fd.h"
#include "tests/netns/support/netns_bed.h"
#include "tests/netns/support/servers.h"
#include "tests/sim/service/service_process.h"
#include "tests/support/sim_mac.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_window.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

// One run of vornapp-driver inside the client namespace (an empty name: in
// the test's own namespace).
class AppDriver {
public:
    AppDriver(const std::string &clientNamespace, const std::filesystem::path &log);
    ~AppDriver();
    AppDriver(const AppDriver &) = delete;
    AppDriver &operator=(const AppDriver &) = delete;

    // Sends one command and gives its answer line ("" when none came in time).
    std::string send(const std::string &command, std::chrono::seconds limit = std::chrono::seconds(90));
    pid_t pid() const { return _pid; }
    // SIGKILL, as a crash would end it.
    void kill();
    bool running() const { return _pid > 0; }

private:
    std::string readLine(std::chrono::seconds limit);
    pid_t _pid = -1;
    platform::UniqueFd _in;
    platform::UniqueFd _out;
    std::string _buffer;
};

// xdotool on an X display (":N"); its output.
std::string xdotoolOn(const std::string &display, const std::vector<std::string> &arguments);

// The app's main window on a display, found by its caption in either language,
// and a person's clicks and typing in it.
class AppWindow {
public:
    explicit AppWindow(const VirtualDisplay &display) : _display(display.name()) {}
    explicit AppWindow(std::string display) : _display(std::move(display)) {}
    // The window and its top-left corner on the display; false when it never showed.
    bool find(std::chrono::milliseconds limit = kStateDeadline);
    // A click at a point of the window (window coordinates).
    void click(int x, int y) const;
    // Replaces the focused field's text.
    void replaceText(const std::string &text) const;
    // Whether the window's pixel at a point has a colour of the theme (light or
    // dark): the primary colour of a filled button, the secondary one of the
    // chosen tab, the page's background, the divider colour of an off switch's
    // track. A point near the edge of what a page or sheet moves in gets its
    // colour only once that has come to rest.
    enum class Colour { primary, secondary, background, divider };
    bool hasColour(int x, int y, Colour colour) const;
    bool waitForColour(int x, int y, Colour colour, std::chrono::milliseconds limit = kStateDeadline) const;
    // The X window (as xdotool names it); 0 before find.
    uint32_t id() const { return _id; }

private:
    std::string _display;
    uint32_t _id = 0;
    int _x = 0, _y = 0;
};

// Signs in by clicks on the sign-in page of the 550 × 800 window with the demo
// account and takes the first of its services in the service sheet; true once
// the core's log (coreLog) shows the account's data fetched. Each step waits for
// the state that the one before brings about; false when one never came.
bool signInByClicks(const AppWindow &window, const std::string &email, const std::string &password,
                    const std::function<std::string()> &coreLog);

// Waits until the main screen of the 550 × 800 window is in place and at rest:
// its node sheet's connect button, filled in the primary colour while not
// connected, near its top-left corner.
bool waitForMainScreen(const AppWindow &window);

// The core's logs in the home folders under a folder, one after another.
std::string coreLogsUnder(const std::filesystem::path &folder);

// The TUN devices of a namespace, and its split routes through one.
std::vector<std::string> tunDevicesIn(const std::string &name);
int splitRoutesIn(const std::string &name, const std::string &device);

// A counter of the demo nodes ("tcp_flows", "udp_datagrams") by node name, asked
// of the demo service at baseUrl from its own (server) namespace, so that the
// question never passes through the client's routes or TUN device.
std::map<std::string, int64_t> nodeCountersIn(const std::string &serverNamespace, const std::string &baseUrl,
                                              const char *field);

// Whether any network service of the simulated Mac at the root has a proxy at
// 127.0.0.1.
bool proxyOfOursSetIn(const std::filesystem::path &simRoot);
// The processes (other than this one) whose environment points at the
// simulated root: what a run in that world started and left running, as
// "PID NAME; " items ("" when none).
std::string processesOfWorld(const std::filesystem::path &simRoot);

// The real vornapp in the client namespace on a display, under a private
// session bus with an unlocked keyring, as scripts/run starts it.
class RealApp {
public:
    RealApp(const std::string &clientNamespace, const VirtualDisplay &display, const std::filesystem::path &log);
    ~RealApp();
    RealApp(const RealApp &) = delete;
    RealApp &operator=(const RealApp &) = delete;
    bool findWindow(std::chrono::milliseconds limit = kStateDeadline) { return _window.find(limit); }
    const AppWindow &window() const { return _window; }
    void click(int x, int y) const { _window.click(x, y); }
    // SIGTERM and the exit status (-1 when it did not end in time or by a signal).
    int terminate(std::chrono::milliseconds limit = kStateDeadline);

private:
    AppWindow _window;
    pid_t _pid = -1;
};

class SystemBed {
public:
    SystemBed();
    ~SystemBed();

    NetnsBed &net() const { return *_net; }
    SimMac &sim() { return *_sim; }
    const ServiceProcess &service() const { return *_service; }
    uint16_t pagePort() const { return _page->port(); }
    int dnsAnswered() const { return _dns->answered(); }
    std::filesystem::path dir() const { return _dir->path(); }

    std::unique_ptr<AppDriver> startApp();
    std::string signInCommand() const;

    // Stops one demo node's SOCKS5 server, as if it died.
    bool stopNode(const std::string &name) const;
    // The demo nodes' TCP flows and UDP datagrams by node name.
    std::map<std::string, int64_t> nodeFlows() const;
    std::map<std::string, int64_t> nodeDatagrams() const;

    // A page fetched from the client namespace: plainly (through whatever routes
    // there are) or through the local proxy on the port. "" on failure.
    std::string fetchPlain() const;
    std::string fetchThroughProxy(int port) const;
    // One DNS query from the client namespace to the bed's resolver; whether
    // an answer came.
    bool lookUp() const;

    // The TUN devices of the client namespace, and its routes through one.
    std::vector<std::string> tunDevices() const;
    int splitRoutes(const std::string &device) const;
    // The helper's keys in the simulated dynamic store.
    std::vector<std::string> helperStoreKeys() const;
    // Whether any network service of the simulated Mac has a proxy at 127.0.0.1.
    bool proxyOfOursSet() const;
    // Waits (real time) until nothing of a session is left: no utun device, no
    // split route, no dynamic-store key of the helper, no proxy of ours. Gives
    // what is still there when the limit passes ("" when clean).
    std::string waitClean(std::chrono::milliseconds limit = kStateDeadline) const;
    std::string leftovers() const;

    // The least time between two starts of the helper by launchd's keep-alive.
    void setRestartThrottle(std::chrono::milliseconds throttle) const;
    // The helper daemon's process (0 when it does not run), from launchd.
    long helperPid() const;
    std::string helperLog() const;
    std::string coreLog() const;

private:
    std::unique_ptr<TempDir> _dir;
    std::unique_ptr<NetnsBed> _net;
    std::unique_ptr<SimMac> _sim;
    std::unique_ptr<ScopedEnv> _home;
    std::unique_ptr<ScopedEnv> _tmp;
    std::unique_ptr<ScopedEnv> _logLevel;
    std::unique_ptr<ScopedEnv> _api;
    std::unique_ptr<HttpServer> _page;
    std::unique_ptr<DnsResponder> _dns;
    std::unique_ptr<ServiceProcess> _service;
};

// Starts a program with standard input closed and its output appended to the
// log, in the folder when one is given and in a process group of its own when
// asked; -1 when it cannot start. Its environment is this process's less the
// variables that drop picks, plus the extra ones.
pid_t spawnWithLog(const std::vector<std::string> &command, const std::function<bool(const std::string &)> &drop,
                   const std::map<std::string, std::string> &extra, const std::filesystem::path &log,
                   const std::filesystem::path &folder = {}, bool ownGroup = false);

// Milliseconds since a point, for the tests' timing lines.
long long millisSince(std::chrono::steady_clock::time_point start);

} // namespace vorn::test
