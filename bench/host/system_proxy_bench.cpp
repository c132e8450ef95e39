// Benchmark of the system-proxy manager over a simulated Mac: the time of
// "enable" and "disable" against the number of physical services (1, 4, 16),
// on the networksetup road and on the network-preferences road (networksetup
// failing on its first change line), plus the active test. Prints figures only.
// Usage: bench_system_proxy [rounds, default 5]
#include "macos/Runner/system_proxy_manager.h"
#include "macsim/config_builder.h"
#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn::host::SystemProxyManager;

// The steady clock is used because wall-clock adjustments cannot make an interval negative or
// stretch it.
double millisecondsOf(const std::function<void()> &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double median = 0;
    double best = 0;
};

// Calls prepare before each round, outside the timed span, so work meets the same starting state
// every time. Rounds must be at least 1, since the result indexes the vector without an empty
// check; main clamps its argument for this.
Figures measure(int rounds, const std::function<void()> &prepare, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        times.push_back(millisecondsOf(work));
    }
    std::sort(times.begin(), times.end());
    // With 5 rounds this takes index 2, the true middle; with 4 it also takes index 2, the higher
    // of the two middle values, without averaging.
    return {times[times.size() / 2], times.front()};
}

vorn::platform::NetworkConfig macWith(int services)
{
    vorn::macsim::ConfigBuilder builder;
    for (int i = 0; i < services; ++i)
        builder.ethernet("Ethernet " + std::to_string(i + 1), "en" + std::to_string(i + 1));
    return builder.build();
}

void failTool(const fs::path &root, const std::string &option)
{
    vorn::platform::sim::Fault fault;
    fault.tool = "networksetup";
    fault.argv = {option};
    fault.prefix = true;
    fault.status = 4;
    vorn::platform::sim::addFault(root, fault);
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number gives 0 from atoi and so becomes 1 round, as do negative values.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char *tool = std::getenv("VORN_SIM_TOOL");
    const fs::path toolProgram = tool && *tool ? tool : VORN_SIM_TOOL_DEFAULT;
    // A writable array, because mkdtemp replaces the X characters in place; the final remove_all
    // relies on the finished name.
    char pattern[] = "/tmp/vorn-bench-proxy-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::path(pattern) / "Macintosh HD";
    ::setenv(vorn::platform::kSimRootVariable, root.c_str(), 1);
    // The simulated tools' directories go in front of the existing PATH, so a lookup by name finds
    // them before the system's own.
    const char *path = std::getenv("PATH");
    ::setenv("PATH", (vorn::macsim::simSearchPath(root) + ":" + (path ? path : "")).c_str(), 1);
    auto &manager = SystemProxyManager::shared();

    std::printf("system proxy over the simulated Mac, %d rounds, median (best) in ms\n", rounds);
    std::printf("%-9s %-22s %-22s %-22s %-22s %-18s\n", "services", "enable (networksetup)", "disable (networksetup)",
                "enable (preferences)", "disable (preferences)", "isActive");
    for (const int services : {1, 4, 16}) {
        const auto config = macWith(services);
        const auto fresh = [&] { vorn::macsim::initRoot(root, toolProgram, config); };
        const auto enable = [&] { manager.enable("127.0.0.1", 7897); };
        const auto disable = [&] { manager.disable(); };
        const auto enabled = [&] {
            fresh();
            enable();
        };
        // Builds the prepare step for the preferences columns. The option and the before step are
        // captured by value because the returned closure outlives this call's parameters. The old
        // fault is cleared before the new one is added, so faults do not pile up over the rounds
        // and one is in force when timing starts.
        const auto viaPreferences = [&](const char *option, const std::function<void()> &before) {
            return [&, option, before] {
                before();
                vorn::platform::sim::clearFaults(root);
                failTool(root, option);
            };
        };
        const auto toolEnable = measure(rounds, fresh, enable);
        const auto toolDisable = measure(rounds, enabled, disable);
        const auto prefsEnable = measure(rounds, viaPreferences("-setwebproxy", fresh), enable);
        const auto prefsDisable = measure(rounds, viaPreferences("-setwebproxystate", enabled), disable);
        // The last fault is still set here; it has to go before the proxy is enabled for the
        // isActive column.
        vorn::platform::sim::clearFaults(root);
        enabled();
        const auto active = measure(
            rounds, [] {}, [&] { manager.isOurProxyActive(7897); });
        // Returns a std::string so that the temporaries behind c_str() live until printf returns.
        // A median of 12.34 and a best of 11.02 print as "12.3 (11.0)".
        auto cell = [](const Figures &f) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f (%.1f)", f.median, f.best);
            return std::string(text);
        };
        std::printf("%-9d %-22s %-22s %-22s %-22s %-18s\n", services, cell(toolEnable).c_str(),
                    cell(toolDisable).c_str(), cell(prefsEnable).c_str(), cell(prefsDisable).c_str(),
                    cell(active).c_str());
    }
    std::error_code error;
    fs::remove_all(pattern, error);
    return 0;
}
