// The system proxy's parsers, its apply and clear over all services, the
// remembered services, the applying flag and the shutdown handler.
#include "helper/proxy/proxy_common.h"

#include "helper/base/log.h"
#include "helper/base/signal_hub.h"
#include "helper/base/stop_signal.h"
#include "helper/base/thread_group.h"
#include "helper/base/timer.h"
#include "helper/base/timings.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorn::helper {
namespace {

// The lines are views into text and must not outlive it. A final newline yields one more, empty
// line ("a\nb\n" gives "a", "b" and ""), and empty text yields a single empty line, so callers
// skip blanks themselves.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Remembered services and the applies in progress.
struct ProxyRuns {
    std::mutex proxyTouchedMu;
    // Replaced as a whole by each apply and emptied by the clear that takes it; guarded, like the
    // port, by proxyTouchedMu.
    std::vector<std::string> proxyTouchedServices;
    int proxyTouchedPort = 0; // the port of the last apply

    std::mutex appliesMu;
    std::condition_variable appliesChanged;
    int appliesInProgress = 0;
    // Atomic so that systemProxyShuttingDown can read it without a lock, but written under
    // appliesMu, so that the check and the count in beginApply are one step against a shutdown
    // that starts.
    std::atomic<bool> shuttingDown{false};
};

ProxyRuns &runs()
{
    static ProxyRuns state;
    return state;
}

// The applying flag and its hold timer.
struct ApplyingFlag {
    std::atomic<bool> systemProxyApplying{false};
    std::mutex systemProxyApplyClear;
    // Marks not yet matched by a clearSystemProxyApplyingSoon; the hold timer lowers the flag only
    // while this is zero.
    int runsInProgress = 0;
    OneShotTimer systemProxyApplyTimer;
};

ApplyingFlag &applying()
{
    static ApplyingFlag *flag = new ApplyingFlag(); // its timer may fire until the process ends
    return *flag;
}

struct ShutdownHandler {
    std::mutex mutex;
    bool installed = false;
    std::thread thread;
    // Kept until the daemon ends, so that a second signal during the stop is
    // caught rather than ending the process.
    std::shared_ptr<SignalSubscription> subscription;
    StopSignalPtr stop;
    std::function<void(int)> exitHook;
};

ShutdownHandler &shutdownHandler()
{
    static ShutdownHandler handler;
    return handler;
}

// Counts an apply in progress for the shutdown handler; false once shutting down.
bool beginApply()
{
    auto &state = runs();
    std::lock_guard lock(state.appliesMu);
    if (state.shuttingDown)
        return false;
    ++state.appliesInProgress;
    return true;
}

// Must follow each beginApply that returned true, and no other: the shutdown cleanup waits for
// this count to reach zero.
void endApply()
{
    auto &state = runs();
    {
        std::lock_guard lock(state.appliesMu);
        --state.appliesInProgress;
    }
    state.appliesChanged.notify_all();
}

std::vector<std::string> takeTouchedServices()
{
    auto &state = runs();
    std::lock_guard lock(state.proxyTouchedMu);
    // Taking the list empties it, so of two clears in a row only the first works from memory; the
    // second asks the system which services carry the helper's proxy.
    return std::exchange(state.proxyTouchedServices, {});
}

int touchedPort()
{
    auto &state = runs();
    std::lock_guard lock(state.proxyTouchedMu);
    return state.proxyTouchedPort;
}

// Steps 2 and 3 of a clear: the remembered services blindly, else the enabled
// services whose proxy is the helper's on the port.
MaybeError clearProxyStates(int port)
{
    auto services = takeTouchedServices();
    if (services.empty()) {
        const auto all = listNetworkServices();
        // Only a failure to list the services reaches the caller; the outcome of disabling a
        // single service does not.
        if (!all.ok())
            return all.error();
        services = servicesWithOurProxy(*all, port);
    }
    if (services.empty())
        return std::nullopt;
    std::vector<std::function<void()>> works;
    for (const auto &service : services)
        works.emplace_back([service] { disableProxyStates(service); });
    runAll(works);
    return std::nullopt;
}

} // namespace

// ---- Parsers and pure tests ----

std::vector<std::string> parseNetworkServiceList(std::string_view output)
{
    std::vector<std::string> services;
    const auto lines = splitLines(output);
    // The first line is passed over whatever it holds, since the tool prints a note about the
    // asterisk there. A line that begins with an asterisk is a disabled service and is left out.
    // The blank test comes first because front() needs a non-empty line.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (trimSpace(line).empty() || line.front() == '*')
            continue;
        services.emplace_back(trimSpace(line));
    }
    return services;
}

// "(Hardware Port: Wi-Fi, Device: en0)" gives "en0"; a line without "Device:", or with nothing
// between it and the bracket, gives an empty string.
std::string parseDarwinServiceOrderDevice(std::string_view line)
{
    const auto at = line.find("Device:");
    if (at == std::string_view::npos)
        return {};
    auto device = trimSpace(line.substr(at + std::string_view("Device:").size()));
    const auto close = device.find(')');
    if (close != std::string_view::npos)
        device = device.substr(0, close);
    return std::string(trimSpace(device));
}

// A service takes two lines, its name and then its hardware port, so the name is held in current
// until the port line arrives: "(1) Wi-Fi" followed by "(Hardware Port: Wi-Fi, Device: en0)" gives
// the pair "Wi-Fi" and "en0".
std::vector<std::pair<std::string, std::string>> parseDarwinNetworkServiceDevices(std::string_view output)
{
    std::vector<std::pair<std::string, std::string>> devices;
    std::optional<std::string> current;
    for (auto raw : splitLines(output)) {
        const auto line = trimSpace(raw);
        if (line.empty() || line.starts_with("*") || line.starts_with("An asterisk"))
            continue;
        if (line.starts_with("(Hardware Port:")) {
            if (current)
                devices.emplace_back(*current, parseDarwinServiceOrderDevice(line));
            // Without the reset, a port line that has no name line before it would be paired with
            // the previous service.
            current.reset();
            continue;
        }
        const auto close = line.find(") ");
        if (line.starts_with("(") && close != std::string_view::npos)
            current = std::string(trimSpace(line.substr(close + 2)));
    }
    return devices;
}

// Judged by name prefix alone, so "utun3" is refused and "en0" accepted; a service with no device
// counts as not physical.
bool darwinPhysicalNetworkDevice(std::string_view device)
{
    const auto trimmed = trimSpace(device);
    if (trimmed.empty())
        return false;
    for (std::string_view prefix : {"utun", "tap", "ipsec", "ppp"}) {
        if (trimmed.starts_with(prefix))
            return false;
    }
    return true;
}

std::vector<std::string>
physicalServices(const std::vector<std::string> &services,
                 const std::vector<std::pair<std::string, std::string>> &devices,
                 const std::function<void(const std::string &, const std::string &)> &onSkipped)
{
    std::map<std::string, std::string, std::less<>> deviceOf;
    // emplace keeps the first entry, so a service listed twice goes by its first device.
    for (const auto &[service, device] : devices)
        deviceOf.emplace(service, device);
    std::vector<std::string> physical;
    for (const auto &service : services) {
        const auto it = deviceOf.find(service);
        // A service without an entry gets an empty device, which the test below refuses, so it is
        // reported to onSkipped and not applied.
        const std::string device = it == deviceOf.end() ? std::string() : it->second;
        if (darwinPhysicalNetworkDevice(device))
            physical.push_back(service);
        else if (onSkipped)
            onSkipped(service, device);
    }
    return physical;
}

ProxyState parseProxyState(std::string_view output)
{
    ProxyState state;
    for (auto raw : splitLines(output)) {
        const auto line = trimSpace(raw);
        // The prefix has to open the line, so "Authenticated Proxy Enabled: 0" does not touch the
        // enabled state. Fields whose line is absent keep their defaults.
        if (line.starts_with("Enabled:"))
            state.enabled = toLower(line).find("yes") != std::string::npos;
        else if (line.starts_with("Server:"))
            state.host = std::string(trimSpace(line.substr(7)));
        else if (line.starts_with("Port:"))
            state.port = std::string(trimSpace(line.substr(5)));
    }
    return state;
}

bool proxyAddrMatchesOurs(std::string_view host, std::string_view port, std::string_view ourPort)
{
    // Ports are compared as text, and only the first is trimmed, so ourPort has to come without
    // blanks or leading zeros.
    if (trimSpace(port) != ourPort)
        return false;
    const std::string lower = toLower(trimSpace(host));
    return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

bool proxyStatesAreOurs(const std::vector<std::optional<ProxyState>> &statesInKindOrder, std::string_view ourPort)
{
    for (const auto &state : statesInKindOrder) {
        if (!state || !state->enabled)
            continue;
        if (proxyAddrMatchesOurs(state->host, state->port, ourPort))
            return true;
        if (!trimSpace(state->host).empty())
            return false;
    }
    return false;
}

std::vector<std::string> bypassDomainArguments(std::string_view list)
{
    std::string text(list);
    for (char &c : text) {
        if (c == ';')
            c = ' ';
    }
    // The replacement does not contain the searched text, so searching again from the same place
    // ends. "<local>;10.*" becomes the two arguments "*.local" and "10.*".
    for (size_t at = text.find("<local>"); at != std::string::npos; at = text.find("<local>", at))
        text.replace(at, 7, "*.local");
    std::istringstream words(text);
    std::vector<std::string> arguments;
    for (std::string word; words >> word;)
        arguments.push_back(word);
    return arguments;
}

// ---- Apply and clear ----

MaybeError setProxy(int port)
{
    logf("Setting system proxy...");
    // Installed before anything is changed, so that a signal during the apply already leads to a
    // clear.
    setupGracefulShutdown();
    if (!beginApply())
        return std::nullopt;
    // Ends the count on every way out, the error return included; a missed end would make the
    // shutdown cleanup wait its full time.
    struct EndApply {
        ~EndApply() { endApply(); }
    } endApplyOnReturn;

    auto services = getNetworkServices();
    if (!services.ok())
        return errorf("failed to get network services: %w", services.error());
    // Listing the services takes time, and a shutdown may have begun meanwhile; stopping here
    // leaves it nothing new to undo.
    if (systemProxyShuttingDown())
        return std::nullopt;
    {
        auto &state = runs();
        std::lock_guard lock(state.proxyTouchedMu);
        // Remembered before the first service is changed, so that a cleanup that has given up
        // waiting for this apply still knows which services to disable.
        state.proxyTouchedServices = *services;
        state.proxyTouchedPort = port;
    }
    std::vector<std::function<void()>> works;
    for (const auto &service : *services)
        works.emplace_back([service, port] { setProxyForService(service, port); });
    runAll(works);
    return std::nullopt;
}

MaybeError clearProxy(int port)
{
    logf("Clearing system proxy settings...");
    return clearProxyStates(port);
}

MaybeError setProxyEnable(bool enable, int port)
{
    return enable ? setProxy(port) : clearProxy(port);
}

std::vector<std::string> proxyTouchedServices()
{
    auto &state = runs();
    std::lock_guard lock(state.proxyTouchedMu);
    return state.proxyTouchedServices;
}

// ---- The applying flag ----

void markSystemProxyApplying()
{
    auto &flag = applying();
    std::lock_guard lock(flag.systemProxyApplyClear);
    ++flag.runsInProgress;
    flag.systemProxyApplying = true;
}

void clearSystemProxyApplyingSoon()
{
    auto &flag = applying();
    std::lock_guard lock(flag.systemProxyApplyClear);
    // An end without a matching mark leaves the count at zero, not below it, where the flag could
    // no longer be lowered.
    if (flag.runsInProgress > 0)
        --flag.runsInProgress;
    // The running hold is dropped first, so that the flag stays up for a full hold after the
    // latest end.
    flag.systemProxyApplyTimer.stop();
    // A hold that ends while another run is in progress leaves the flag set;
    // that run's own end starts the hold again.
    flag.systemProxyApplyTimer.start(helperTimings().systemProxyApplyingHold, [] {
        auto &held = applying();
        std::lock_guard heldLock(held.systemProxyApplyClear);
        if (held.runsInProgress == 0)
            held.systemProxyApplying = false;
    });
}

bool systemProxyApplying()
{
    return applying().systemProxyApplying;
}

bool systemProxyApplyingHoldPending()
{
    return applying().systemProxyApplyTimer.pending();
}

// ---- The shutdown handler ----

bool systemProxyShuttingDown()
{
    return runs().shuttingDown;
}

void beginSystemProxyShutdown()
{
    auto &state = runs();
    std::lock_guard lock(state.appliesMu);
    state.shuttingDown = true;
}

void runShutdownCleanup(int signalNumber)
{
    logf("Received exit signal: %v, cleaning up proxy settings...", signalText(signalNumber));
    // The process is ending: whatever hangs, its tools end by the stop's deadline.
    limitToolRunsFor(helperTimings().stopBound);
    auto &state = runs();
    {
        std::unique_lock lock(state.appliesMu);
        // With this set under the lock, beginApply refuses newcomers and the count can only fall.
        // If the applies do not finish in time, the cleanup goes ahead regardless.
        state.shuttingDown = true;
        state.appliesChanged.wait_for(lock, helperTimings().shutdownApplyWait,
                                      [&] { return state.appliesInProgress == 0; });
    }
    // Comes after the wait, since an apply still running could switch a proxy on again behind the
    // clear. The port matters only when no services are remembered.
    if (auto error = clearProxyStates(touchedPort()))
        logf("Failed to clear proxy on shutdown: %v", *error);
    logf("Proxy cleanup completed, exiting...");
}

void setupGracefulShutdown()
{
    auto &handler = shutdownHandler();
    std::lock_guard lock(handler.mutex);
    // One handler serves the whole process, so each apply may call this; installed stays true even
    // after finishGracefulShutdown, and no second thread is started.
    if (handler.installed)
        return;
    handler.installed = true;
    handler.stop = makeStopSignal();
    // Subscribed before the thread starts, so that no signal falls between.
    auto subscription = std::make_shared<SignalSubscription>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP});
    handler.subscription = subscription;
    handler.thread = std::thread([subscription, stop = handler.stop] {
        const auto signalNumber = subscription->wait(stop.get());
        // No signal means that stop was closed: the thread ends without touching the proxy
        // settings.
        if (!signalNumber)
            return;
        std::function<void(int)> exitHook;
        {
            auto &current = shutdownHandler();
            std::lock_guard guard(current.mutex);
            // Copied under the lock and called without it, so that the hook does not run with the
            // mutex held. A hook set once the cleanup has begun is not seen.
            exitHook = current.exitHook;
        }
        runShutdownCleanup(*signalNumber);
        if (exitHook)
            exitHook(*signalNumber);
    });
}

bool gracefulShutdownInstalled()
{
    auto &handler = shutdownHandler();
    std::lock_guard lock(handler.mutex);
    return handler.installed;
}

void setShutdownExitHook(std::function<void(int)> hook)
{
    auto &handler = shutdownHandler();
    std::lock_guard lock(handler.mutex);
    handler.exitHook = std::move(hook);
}

void finishGracefulShutdown()
{
    auto &handler = shutdownHandler();
    std::thread thread;
    {
        std::lock_guard lock(handler.mutex);
        if (!handler.thread.joinable())
            return;
        // A handler that has a signal waiting takes it before it looks at stop.
        handler.stop->close();
        // Moved out so that the join happens without the mutex: the handler thread takes the same
        // mutex to read the hook, and joining under it would deadlock. A second caller finds
        // nothing joinable and returns at once.
        thread = std::move(handler.thread);
    }
    thread.join();
}

void resetSystemProxyForTests()
{
    // The thread is joined first, because it uses the subscription, the hook and the apply state
    // that are reset below.
    finishGracefulShutdown();
    {
        auto &handler = shutdownHandler();
        std::lock_guard lock(handler.mutex);
        handler.installed = false;
        handler.subscription.reset();
        handler.exitHook = nullptr;
        handler.stop.reset();
    }
    auto &state = runs();
    {
        std::lock_guard lock(state.proxyTouchedMu);
        state.proxyTouchedServices.clear();
        state.proxyTouchedPort = 0;
    }
    {
        std::lock_guard lock(state.appliesMu);
        state.shuttingDown = false;
        state.appliesInProgress = 0;
    }
    // runShutdownCleanup sets a limit on tool runs, which would otherwise carry over into whatever
    // runs next in this process.
    clearToolRunDeadline();
    auto &flag = applying();
    std::lock_guard lock(flag.systemProxyApplyClear);
    flag.systemProxyApplyTimer.stop();
    flag.runsInProgress = 0;
    flag.systemProxyApplying = false;
}

} // namespace vorn::helper
