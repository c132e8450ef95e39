// The system proxy through networksetup: listing the services, reading and
// testing one service's proxy, and one service's apply and clear.
#include "helper/proxy/proxy_common.h"

#include "helper/base/log.h"
#include "helper/base/thread_group.h"
#include "helper/base/tools.h"
#include "helper/buildconfig/config.h"

#include <mutex>

namespace vorn::helper {
namespace {

ToolRun networksetup(const std::vector<std::string> &arguments)
{
    return runTool(kNetworksetup, arguments);
}

} // namespace

// The raw text goes through parseNetworkServiceList, so disabled services are already gone from
// what callers get. Only a failed run is an error: output that names no enabled service gives an
// empty list, which callers must test for themselves.
Result<std::vector<std::string>> listNetworkServices()
{
    const auto run = networksetup({"-listallnetworkservices"});
    if (!run.ok())
        return errorf("failed to get network services: %v", *run.error);
    auto services = parseNetworkServiceList(run.output);
    logDebugf("Found %d network services: %v", services.size(), services);
    return services;
}

Result<std::vector<std::pair<std::string, std::string>>> darwinNetworkServiceDevices()
{
    const auto run = networksetup({"-listnetworkserviceorder"});
    if (!run.ok())
        return errorf("networksetup -listnetworkserviceorder: %w", *run.error);
    return parseDarwinNetworkServiceDevices(run.output);
}

// Joins two networksetup listings, because the first tells which services are enabled and only the
// second names their devices. If either fails, its error is returned as it is. A good result holds
// at least one service.
Result<std::vector<std::string>> getNetworkServices()
{
    auto services = listNetworkServices();
    if (!services.ok())
        return services.error();
    auto devices = darwinNetworkServiceDevices();
    if (!devices.ok())
        return devices.error();
    auto physical = physicalServices(*services, *devices, [](const std::string &service, const std::string &device) {
        logDebugf("Skipping non-physical network service: %s (device=%q)", service, device);
    });
    logDebugf("Using %d physical network services: %v", physical.size(), physical);
    // Becomes an error here, so that a caller does not take a run over no services for a finished
    // one.
    if (physical.empty())
        return Error(kNoPhysicalServices);
    return physical;
}

std::optional<ProxyState> networksetupProxyState(const std::string &kind, const std::string &service)
{
    // The kind is the bare name from kProxyKinds, so "webproxy" asks with "-getwebproxy".
    const auto run = networksetup({"-get" + kind, service});
    if (!run.ok())
        return std::nullopt;
    return parseProxyState(run.output);
}

bool serviceHasOurProxy(const std::string &service, int port)
{
    const std::string ourPort = std::to_string(port);
    std::vector<std::optional<ProxyState>> states;
    // Read in kind order and stop at the first kind that decides.
    for (const char *kind : kProxyKinds) {
        states.push_back(networksetupProxyState(kind, service));
        const auto &state = states.back();
        // This is the condition by which proxyStatesAreOurs picks its deciding kind, so the kinds
        // left unread could not alter the answer. With the web proxy on and a host set, one
        // command is run instead of three. A failed read or a blank host goes on to the next kind.
        // The two conditions must stay in step.
        if (state && state->enabled && !std::string(trimSpace(state->host)).empty())
            break;
    }
    return proxyStatesAreOurs(states, ourPort);
}

std::vector<std::string> servicesWithOurProxy(const std::vector<std::string> &services, int port)
{
    std::mutex mutex;
    std::vector<std::string> ours;
    std::vector<std::function<void()>> works;
    works.reserve(services.size());
    for (const auto &service : services) {
        // The service is copied into the work, while the mutex, the result and the port are held
        // by reference. That holds only as long as runAll returns after the last work has ended.
        works.emplace_back([&, service] {
            if (!serviceHasOurProxy(service, port))
                return;
            // Taken after the networksetup reads, so the tests overlap and only the append is done
            // one at a time.
            std::lock_guard lock(mutex);
            ours.push_back(service);
        });
    }
    runAll(works);
    return ours;
}

// Looks at every enabled service, not just the physical ones, so a proxy of the helper's on a
// tunnel service counts too. A failed listing reads as "not ours".
bool systemProxyIsOurs(int port)
{
    const auto services = listNetworkServices();
    if (!services.ok() || services->empty())
        return false;
    return !servicesWithOurProxy(*services, port).empty();
}

bool systemProxyConfiguredCorrectly(int port)
{
    const auto services = getNetworkServices();
    if (!services.ok() || services->empty())
        return false;
    // Services are tested one after another and the first without the helper's proxy settles the
    // answer, unlike servicesWithOurProxy, which has to test them all.
    for (const auto &service : *services) {
        if (!serviceHasOurProxy(service, port))
            return false;
    }
    return true;
}

void setProxyForService(const std::string &service, int port)
{
    const std::string host = buildconfig::kListenHost;
    // A shutdown that starts meanwhile stops the apply between two commands; one
    // that started while a command ran (the clean-up may not have waited for it)
    // has the service switched off again, so that nothing stays on after it.
    const auto run = [&service](const std::vector<std::string> &arguments) -> std::optional<ToolRun> {
        // Nothing returned means "stop the whole apply", while a ToolRun with an error means only
        // that this command failed and the next may go on. Callers of run must keep the two apart.
        if (systemProxyShuttingDown())
            return std::nullopt;
        auto result = networksetup(arguments);
        if (systemProxyShuttingDown()) {
            // Goes to networksetup directly and not through this lambda, which would refuse every
            // command now that the shutdown flag is set.
            disableProxyStates(service);
            return std::nullopt;
        }
        return result;
    };
    const struct {
        const char *option;
        const char *label;
    } addresses[] = {{"-setwebproxy", "HTTP"}, {"-setsecurewebproxy", "HTTPS"}, {"-setsocksfirewallproxy", "SOCKS"}};
    for (const auto &address : addresses) {
        const auto result = run({address.option, service, host, std::to_string(port)});
        if (!result)
            return;
        if (!result->ok())
            logf("Failed to set %s proxy for %s: %v", address.label, service, *result->error);
    }
    // The states follow once all three addresses have been tried, even if one of them was refused.
    // Only a shutdown ends the sequence here.
    for (const char *option : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
        if (!run({option, service, "on"}))
            return;
    }
    const auto domains = bypassDomainArguments();
    if (!domains.empty()) {
        // Each domain is an argument of its own after the service name: the 21 entries of the
        // fixed list make 23 arguments.
        std::vector<std::string> arguments{"-setproxybypassdomains", service};
        arguments.insert(arguments.end(), domains.begin(), domains.end());
        const auto result = run(arguments);
        if (!result)
            return;
        if (!result->ok())
            logf("Failed to set proxy bypass domains for %s: %v", service, *result->error);
    }
    logf("Proxy enabled for network service: %s", service);
}

void disableProxyStates(const std::string &service)
{
    std::vector<std::function<void()>> works;
    for (const char *option : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
        // The option is copied because the loop variable changes before the works run. The service
        // is a reference, good until runAll returns. Only the on/off states change; the addresses
        // and the bypass list stay as they were set.
        works.emplace_back([option, &service] {
            const auto result = networksetup({option, service, "off"});
            if (!result.ok())
                logf("Failed to disable proxy %s for %s: %v", option, service, *result.error);
        });
    }
    runAll(works);
    logf("Proxy disabled for network service: %s", service);
}

} // namespace vorn::helper
