/*
 * Turns one command line into one action on a simulated Mac. vornSimMain handles help, init and
 * check first, since these need no root from the environment, then settles the root and passes the
 * remaining words to a helper or acts directly. State lives in files under the root, so separate
 * runs work together through the network configuration, the settings, the faults and the journal.
 * Status 2 means wrong usage and 1 a failure or, for check, an incomplete root; jobs and
 * keep-alive return the status of the call they make.
 */
#include "macsim/vorn_sim_cli.h"

#include "macsim/config_builder.h"
#include "macsim/launchd.h"
#include "macsim/processes.h"
#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

// POSIX leaves this declaration to the program; spawn reads the whole environment through it.
extern char **environ;

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Keep this in step with the branches of vornSimMain, which do not derive anything from it. It
// goes to standard output for help and to standard error after a usage error.
constexpr const char *kUsage = R"(usage: vorn-sim COMMAND ...
  init ROOT                        lay out a simulated Mac under ROOT (the default Mac)
  check ROOT                       print what the layout under ROOT lacks (status 1 when anything)
  show                             print services, proxies, settings, faults and jobs
  service add NAME TYPE [DEVICE]   add a service (TYPE: Ethernet, IEEE80211, Bluetooth, PPP, Bridge, VPN)
  service remove NAME              remove a service
  service enable|disable NAME      switch a service on or off
  prompt accept|cancel|fail        how the administrator prompt of osascript answers
  resolver aaaa on|off             whether scutil --dns reports AAAA requests
  fault add TOOL [--status N] [--output TEXT] [--error TEXT] [--delay MS] [--times N] [--prefix] [-- ARG...]
                                   make matching calls of TOOL fail or wait ("*" matches any argument)
  fault clear                      remove every fault
  journal                          print the call journal
  jobs                             list the launchd jobs (launchctl list)
  spawn -- PROGRAM [ARG...]        start a program detached as a process of the simulation
  throttle MS                      least time between two starts of a keep-alive job (default 10000)
  keep-alive LABEL                 (started by launchctl) keep a KeepAlive job running
  stop-all                         end every process the simulation started
Every command but init and check works on VORN_SIM_ROOT, or on --root ROOT given first.
Proxy settings are changed with the root's own networksetup.
)";

int usageError(const std::string &message)
{
    std::cerr << "vorn-sim: " << message << "\n" << kUsage;
    return 2;
}

fs::path ownProgram()
{
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("vorn-sim") : self;
}

int show(const fs::path &root)
{
    // The path is built from the root argument, so the store is that root's own configuration
    // file.
    platform::NetworkConfigStore store(root / fs::path(platform::kNetworkPreferencesPath).relative_path());
    const auto config = store.read();
    Json summary = {{"root", root.string()}, {"generation", config.generation}};
    Json services = Json::array();
    for (const auto *service : config.orderedServices()) {
        // A service without a name is still listed, with null in its place.
        Json entry = {{"name", service->name ? Json(*service->name) : Json(nullptr)}, {"enabled", service->enabled}};
        // Without an interface the entry has no type or device at all; an interface without a
        // device name shows device as null.
        if (service->interface) {
            entry["type"] = service->interface->type;
            entry["device"] = service->interface->bsdName ? Json(*service->interface->bsdName) : Json(nullptr);
        }
        if (const auto it = service->protocols.find(platform::kSCNetworkProtocolTypeProxies);
            it != service->protocols.end())
            entry["proxies"] = *it;
        services.push_back(entry);
    }
    summary["services"] = services;
    const auto settings = readSettings(root);
    summary["promptAnswer"] = settings.promptAnswer;
    summary["resolverRequestsAAAA"] = settings.resolverRequestsAAAA;
    std::cout << summary.dump(2) << "\n";
    return 0;
}

int service(const fs::path &root, const Arguments &args)
{
    if (args.size() < 2)
        return usageError("service needs a subcommand and a name");
    platform::NetworkConfigStore store(root / fs::path(platform::kNetworkPreferencesPath).relative_path());
    const std::string &action = args[0];
    const std::string &name = args[1];
    // The callback returns nothing, so it reports through this variable whether the named service
    // was there or has been added.
    bool found = false;
    store.update([&](platform::NetworkConfig &config) {
        // Handled before the lookup below, because for add the name must not exist yet.
        if (action == "add") {
            if (args.size() < 3)
                throw std::invalid_argument("service add needs NAME TYPE [DEVICE]");
            // The builder makes a small configuration with the new service, from which the service
            // and its hardware ports are taken over into the real one.
            ConfigBuilder builder;
            builder.service(name, args[2], args.size() > 3 ? args[3] : "");
            auto added = builder.build();
            // Replaces the builder's id with one based on the configuration's generation:
            // generation 7 ends in 1000000000007. Two added services get different ids only if the
            // generation has moved on between them.
            added.services.back().id = "5E1F0C2A-7B3D-4C8E-9A41-" + std::to_string(1000000000000 + config.generation);
            // Tested before the first push_back, so a duplicate name leaves the configuration
            // unchanged.
            if (config.serviceNamed(name))
                throw std::invalid_argument("a service named " + name + " exists");
            // A service is held in two places, the list and the order of ids. Both have to get the
            // same id here, and remove has to clear both.
            config.services.push_back(added.services.back());
            config.serviceOrder.push_back(added.services.back().id);
            for (const auto &port : added.hardwarePorts)
                config.hardwarePorts.push_back(port);
            found = true;
            return;
        }
        auto *existing = config.serviceNamed(name);
        // An unknown name ends here with found still false. A wrong action is therefore noticed
        // only for a service that exists.
        if (!existing)
            return;
        found = true;
        if (action == "remove") {
            // Copied because existing points into the list: erasing moves or destroys that element
            // while its id is still needed for the comparison and the order.
            const std::string id = existing->id;
            std::erase_if(config.services, [&](const platform::NetworkService &s) { return s.id == id; });
            std::erase(config.serviceOrder, id);
        } else if (action == "enable" || action == "disable") {
            existing->enabled = action == "enable";
        } else {
            throw std::invalid_argument("unknown service action " + action);
        }
    });
    if (!found)
        return usageError(name + " is not a recognized network service.");
    return 0;
}

int fault(const fs::path &root, const Arguments &args)
{
    if (args.empty())
        return usageError("fault needs add or clear");
    if (args[0] == "clear") {
        platform::sim::clearFaults(root);
        return 0;
    }
    if (args[0] != "add" || args.size() < 2)
        return usageError("fault add needs a tool");
    platform::sim::Fault fault;
    fault.tool = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string &option = args[i];
        // Takes the word after the option and moves i onto it, so the loop does not read it as an
        // option. "fault add scutil --status 3 --times 2 -- --dns" gives status 3, times 2 and
        // argv {"--dns"}. A missing value throws, which ends in status 1.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw std::invalid_argument(option + " needs a value");
            return args[++i];
        };
        if (option == "--status")
            fault.status = std::stoi(value());
        else if (option == "--output")
            fault.output = value();
        else if (option == "--error")
            fault.error = value();
        else if (option == "--delay")
            fault.delayMs = std::stoi(value());
        else if (option == "--times")
            fault.times = std::stoi(value());
        else if (option == "--prefix")
            fault.prefix = true;
        else if (option == "--") {
            // Everything after "--" belongs to the faked call, even words that look like options
            // of this command. Nothing after it leaves argv empty.
            fault.argv.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else
            return usageError("unknown option " + option);
    }
    // Reached after the whole line has been read, so a bad option or number records no fault.
    platform::sim::addFault(root, fault);
    return 0;
}

int journal(const fs::path &root)
{
    for (const auto &entry : platform::sim::readJournal(root)) {
        // One JSON object per line, so the output can be read line by line. The division turns the
        // time stamps' difference into milliseconds: 250000 gives 250.
        Json line = {{"tool", entry.tool},
                     {"argv", entry.argv},
                     {"pid", entry.pid},
                     {"ms", (entry.end - entry.start) / 1000},
                     {"status", entry.status}};
        std::cout << line.dump() << "\n";
    }
    return 0;
}

} // namespace

int vornSimMain(const Arguments &given)
{
    // A copy, because --root and its value are cut off below.
    Arguments args = given;
    try {
        if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
            std::cout << kUsage;
            // Both cases print the usage, but a call without any words counts as an error.
            return args.empty() ? 2 : 0;
        }
        if (args[0] == "init") {
            if (args.size() != 2)
                return usageError("init needs ROOT");
            // Made absolute so that the export line printed below holds from any folder.
            const fs::path root = fs::absolute(args[1]);
            initRoot(root, ownProgram(), ConfigBuilder::defaultMac().build());
            std::cout << "simulated Mac laid out at " << root.string() << "\n"
                      << "use it with: export VORN_SIM_ROOT=" << root.string() << "\n";
            return 0;
        }
        if (args[0] == "check") {
            if (args.size() != 2)
                return usageError("check needs ROOT");
            const auto missing = missingFromRoot(fs::absolute(args[1]), ownProgram());
            for (const auto &part : missing)
                std::cout << "missing or stale: " << part << "\n";
            return missing.empty() ? 0 : 1;
        }
        fs::path root;
        // Recognised only in first place. After the erase, args[0] is the command, as it would be
        // without the option.
        if (args.size() >= 2 && args[0] == "--root") {
            root = fs::absolute(args[1]);
            args.erase(args.begin(), args.begin() + 2);
            // Passing root along is not enough: resolveMacPath looks up the root in the
            // environment, and a spawned program inherits it from there. The variable has to be
            // set before any command runs.
            setenv(platform::kSimRootVariable, root.c_str(), 1);
        } else {
            root = platform::simRoot();
        }
        if (root.empty())
            return usageError("no simulated root: set VORN_SIM_ROOT or give --root ROOT");
        if (args.empty())
            return usageError("no command");
        const std::string command = args[0];
        const Arguments rest(args.begin() + 1, args.end());
        if (command == "show")
            return show(root);
        if (command == "service")
            return service(root, rest);
        if (command == "fault")
            return fault(root, rest);
        if (command == "journal")
            return journal(root);
        if (command == "jobs") {
            const auto result = runLaunchctl({"list"});
            std::cout << result.out;
            std::cerr << result.err;
            return result.status;
        }
        if (command == "spawn") {
            if (rest.size() < 2 || rest[0] != "--")
                return usageError("spawn needs -- PROGRAM [ARG...]");
            SpawnOptions options;
            // Copies the current environment, including the root set by --root. The text is split
            // at the first "=", so "A=b=c" gives A the value "b=c"; an entry without one is left
            // out.
            for (char **entry = environ; entry && *entry; ++entry) {
                const std::string text(*entry);
                if (const auto eq = text.find('='); eq != std::string::npos)
                    options.environment[text.substr(0, eq)] = text.substr(eq + 1);
            }
            options.workingDirectory = root;
            const Arguments argv(rest.begin() + 1, rest.end());
            // The program to run is mapped into the root, while argv[0] stays as it was typed.
            const auto process = spawnDetached(root, resolveMacPath(argv[0]), argv, options);
            // The process id is the sole output, so a script can capture it.
            std::cout << process.pid << "\n";
            return 0;
        }
        if (command == "keep-alive") {
            if (rest.size() != 1)
                return usageError("keep-alive needs LABEL");
            return runKeeper(rest[0]);
        }
        if (command == "throttle") {
            if (rest.size() != 1)
                return usageError("throttle needs MS");
            // Reads all settings first, because writeSettings replaces the whole file; the
            // commands below do the same. Text that is no number makes stoi throw before anything
            // is written.
            auto settings = readSettings(root);
            settings.throttleIntervalMs = std::stoi(rest[0]);
            writeSettings(root, settings);
            return 0;
        }
        if (command == "stop-all") {
            // The wait comes from the root's settings, 5000 ms unless changed.
            endSimProcesses(root, std::chrono::milliseconds(readSettings(root).jobStopTimeoutMs));
            return 0;
        }
        if (command == "prompt") {
            // Checked here because readSettings takes any string for the answer.
            if (rest.size() != 1 || (rest[0] != "accept" && rest[0] != "cancel" && rest[0] != "fail"))
                return usageError("prompt needs accept, cancel or fail");
            auto settings = readSettings(root);
            settings.promptAnswer = rest[0];
            writeSettings(root, settings);
            return 0;
        }
        if (command == "resolver") {
            if (rest.size() != 2 || rest[0] != "aaaa" || (rest[1] != "on" && rest[1] != "off"))
                return usageError("resolver needs aaaa on|off");
            auto settings = readSettings(root);
            settings.resolverRequestsAAAA = rest[1] == "on";
            writeSettings(root, settings);
            return 0;
        }
        return usageError("unknown command " + command);
    } catch (const std::exception &error) {
        // Bad numbers, missing option values and file errors thrown by the commands all end here
        // as one line without the usage text, with status 1 to tell them from usage errors.
        std::cerr << "vorn-sim: " << error.what() << "\n";
        return 1;
    }
}

} // namespace vorn::macsim
