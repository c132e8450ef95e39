// A simulated Mac for tests: a temporary root whose path holds a blank, a
// single quote, a double quote and a backslash, laid out like `vorn-sim init`,
// with the process (and so its children) pointed at it through VORN_SIM_ROOT
// and a PATH that finds the root's programs first. On destruction it ends, by
// process id, every process the simulation started, then restores the
// environment and removes the folder.
#pragma once

#include "macsim/config_builder.h"
#include "platform/network_config.h"
#include "platform/process_runner.h"
#include "platform/sim_control.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::test {

class SimMac {
public:
    explicit SimMac(const macsim::ConfigBuilder &seed = macsim::ConfigBuilder::defaultMac());
    ~SimMac();
    SimMac(const SimMac &) = delete;
    SimMac &operator=(const SimMac &) = delete;

    const std::filesystem::path &root() const { return _root; }
    // The real location of a Mac path under this root.
    std::filesystem::path path(std::string_view macPath) const;

    // Replaces the network configuration.
    void seed(const macsim::ConfigBuilder &builder);
    platform::NetworkConfigStore store() const;
    platform::NetworkConfig config() const;
    // The Proxies dictionary of a service (empty when it has none).
    platform::Json proxies(const std::string &serviceName) const;
    // Every one of the services has its web, secure-web and SOCKS proxies enabled
    // on 127.0.0.1 and the port, and a bypass list of bypassEntries entries.
    bool localProxySetOn(const std::vector<std::string> &services, int port, size_t bypassEntries = 21) const;
    // Some named service has a proxy enabled on the port of 127.0.0.1.
    bool anyLocalProxyOn(int port) const;
    // The services of the default Mac, all physical.
    static const std::vector<std::string> &defaultServices();

    // Runs a program of the root by its Mac path ("/usr/sbin/networksetup").
    platform::ProcessResult run(std::string_view macPath, const std::vector<std::string> &args,
                                const platform::ProcessOptions &options = {}) const;
    platform::ProcessResult networksetup(const std::vector<std::string> &args) const;
    platform::ProcessResult launchctl(const std::vector<std::string> &args) const;

    // The call journal, all of it or one tool's calls.
    std::vector<platform::sim::JournalEntry> journal(std::string_view tool = {}) const;
    void addFault(const platform::sim::Fault &fault) const;
    void setPromptAnswer(const std::string &answer) const; // "accept", "cancel", "fail"
    // Replaces a program by a file that cannot be executed.
    void makeUnstartable(std::string_view macPath) const;
    // Records the application that the helper trusts, as the install script does.
    void recordInstalledApp(const std::string &executable, uid_t user) const;
    // Ends every process the simulation started (also done on destruction).
    void endProcesses() const;

private:
    std::unique_ptr<TempDir> _dir;
    std::filesystem::path _root;
    std::unique_ptr<ScopedEnv> _rootVariable;
    std::unique_ptr<ScopedEnv> _path;
};

// GoogleTest fixture with a fresh default Mac per test in `sim`.
class SimMacTest : public ::testing::Test {
protected:
    void SetUp() override { sim = std::make_unique<SimMac>(); }
    void TearDown() override { sim.reset(); }

    std::unique_ptr<SimMac> sim;
};

// The stand-ins' multi-call program in the build tree.
std::filesystem::path simToolProgram();

} // namespace vorn::test
