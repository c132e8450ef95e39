/*
 * Builds a throwaway Mac file tree and points this process at it through two environment
 * variables. The constructor creates the tree, adjusts its settings and then sets the variables,
 * and the destructor undoes this in reverse after ending the processes. The other methods turn Mac
 * paths into paths under the root, run programs there, or read and write the network
 * configuration, settings and journal kept for it. Configuration is read afresh on each query, so
 * a test sees what the programs have just written.
 */
#include "tests/support/sim_mac.h"

#include "macsim/processes.h"
#include "macsim/sim_root.h"
#include "platform/installed_app.h"
#include "platform/mac_path.h"

#include <cstdlib>
#include <fstream>

namespace vorn::test {

namespace fs = std::filesystem;

fs::path simToolProgram()
{
    return buildDir() / "bin" / "vorn-sim";
}

SimMac::SimMac(const macsim::ConfigBuilder &seed)
{
    _dir = std::make_unique<TempDir>("vorn sim 'mac'");
    _root = _dir->path() / "Macintosh HD \"it's\" \\root";
    macsim::initRoot(_root, simToolProgram(), seed.build());
    // Quick stops: tests do not wait launchd's full grace time.
    auto settings = macsim::readSettings(_root);
    settings.jobStopTimeoutMs = 2000;
    macsim::writeSettings(_root, settings);
    _rootVariable = std::make_unique<ScopedEnv>(platform::kSimRootVariable, _root.string());
    const char *path = std::getenv("PATH");
    std::string searchPath = macsim::simSearchPath(_root);
    // The inherited PATH follows the root's own folders, so real tools are found only when the
    // root has none of that name. An empty one is left out because a trailing colon would add the
    // current directory to the search.
    if (path && *path)
        searchPath += std::string(":") + path;
    _path = std::make_unique<ScopedEnv>("PATH", searchPath);
}

SimMac::~SimMac()
{
    // Processes end while their root still exists. The variables are then restored in reverse
    // order of setting, and the folder goes last.
    endProcesses();
    _path.reset();
    _rootVariable.reset();
    _dir.reset();
}

fs::path SimMac::path(std::string_view macPath) const
{
    // The leading slash must go, because joining an absolute path would discard the root:
    // "/bin/launchctl" becomes <root>/bin/launchctl.
    return _root / fs::path(macPath).relative_path();
}

void SimMac::seed(const macsim::ConfigBuilder &builder)
{
    auto next = builder.build();
    auto current = store();
    current.update([&](platform::NetworkConfig &config) {
        // The builder's generation is dropped and the stored one kept, so replacing the contents
        // does not set the number back to the builder's.
        const auto generation = config.generation;
        config = next;
        config.generation = generation;
    });
}

platform::NetworkConfigStore SimMac::store() const
{
    return platform::NetworkConfigStore(path(platform::kNetworkPreferencesPath));
}

platform::NetworkConfig SimMac::config() const
{
    return store().read();
}

namespace {
constexpr const char *kProxyKinds[] = {"HTTP", "HTTPS", "SOCKS"};
} // namespace

bool SimMac::localProxySetOn(const std::vector<std::string> &services, int port, size_t bypassEntries) const
{
    for (const auto &service : services) {
        // An unknown service yields an empty object and so fails the checks below. An empty list
        // of services, by contrast, gives true.
        auto set = proxies(service);
        if (set["ExceptionsList"].size() != bypassEntries)
            return false;
        for (const std::string kind : kProxyKinds) {
            // The keys are built from the kind: "SOCKS" gives SOCKSEnable, SOCKSProxy and
            // SOCKSPort. The defaults make a missing key count as off.
            if (set.value(kind + "Enable", 0) != 1 || set.value(kind + "Proxy", "") != "127.0.0.1" ||
                set.value(kind + "Port", 0) != port)
                return false;
        }
    }
    return true;
}

bool SimMac::anyLocalProxyOn(int port) const
{
    for (const auto &service : config().services) {
        // Services are looked up by name, so one without a name cannot be checked. A single
        // enabled kind on one service is enough for true.
        if (!service.name)
            continue;
        const auto set = proxies(*service.name);
        for (const std::string kind : kProxyKinds) {
            if (set.value(kind + "Enable", 0) == 1 && set.value(kind + "Proxy", "") == "127.0.0.1" &&
                set.value(kind + "Port", 0) == port)
                return true;
        }
    }
    return false;
}

const std::vector<std::string> &SimMac::defaultServices()
{
    static const std::vector<std::string> services = {"Wi-Fi", "USB 10/100/1000 LAN", "Bluetooth PAN",
                                                      "Thunderbolt Bridge"};
    return services;
}

platform::Json SimMac::proxies(const std::string &serviceName) const
{
    // The configuration is held in a local because service is a pointer obtained from it; the
    // protocols are returned by value.
    const auto current = config();
    const auto *service = current.serviceNamed(serviceName);
    if (!service)
        return platform::Json::object();
    return service->protocols.value(platform::kSCNetworkProtocolTypeProxies, platform::Json::object());
}

platform::ProcessResult SimMac::run(std::string_view macPath, const std::vector<std::string> &args,
                                    const platform::ProcessOptions &options) const
{
    return platform::runProcess(path(macPath).string(), args, options);
}

platform::ProcessResult SimMac::networksetup(const std::vector<std::string> &args) const
{
    return run("/usr/sbin/networksetup", args);
}

platform::ProcessResult SimMac::launchctl(const std::vector<std::string> &args) const
{
    return run("/bin/launchctl", args);
}

std::vector<platform::sim::JournalEntry> SimMac::journal(std::string_view tool) const
{
    auto entries = platform::sim::readJournal(_root);
    if (!tool.empty())
        std::erase_if(entries, [&](const platform::sim::JournalEntry &e) { return e.tool != tool; });
    return entries;
}

void SimMac::addFault(const platform::sim::Fault &fault) const
{
    platform::sim::addFault(_root, fault);
}

void SimMac::setPromptAnswer(const std::string &answer) const
{
    // Reads the settings back before writing, so the shortened stop timeout from the constructor
    // is kept.
    auto settings = macsim::readSettings(_root);
    settings.promptAnswer = answer;
    macsim::writeSettings(_root, settings);
}

void SimMac::makeUnstartable(std::string_view macPath) const
{
    const auto file = path(macPath);
    std::error_code error;
    // Removing first matters when the program is a link: writing through it would overwrite the
    // target instead. The error code keeps an absent file from throwing.
    fs::remove(file, error);
    std::ofstream(file) << "not a program\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

void SimMac::recordInstalledApp(const std::string &executable, uid_t user) const
{
    const auto file = path(platform::kInstalledAppRecord);
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms(0755));
    std::error_code error;
    fs::remove(file, error);
    std::ofstream(file) << platform::installedAppRecordText({executable, user});
    // Set explicitly, as for the folder above, because the mode of a newly created file depends on
    // the umask.
    fs::permissions(file, fs::perms(0644));
}

void SimMac::endProcesses() const
{
    macsim::endSimProcesses(_root, std::chrono::milliseconds(2000));
}

} // namespace vorn::test
