/*
 * Simulates launchctl's system domain with a JSON registry on disk in place of a resident daemon.
 * runLaunchctl() parses a subcommand and works on a Registry, which holds a lock for its lifetime
 * and writes the state back when it ends. Jobs are started as detached processes and remembered by
 * pid and start time. A keep-alive job also gets a keeper, a separate process running runKeeper(),
 * which polls the same registry, starts the job again after it has ended, and leaves once the
 * job's record no longer names it.
 */
#include "macsim/launchd.h"

#include "macsim/plist.h"
#include "macsim/processes.h"
#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

// POSIX expects the program to declare this variable itself; jobEnvironment() reads it.
extern char **environ;

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr const char *kSystemDomain = "system";
// These are exit statuses, and several messages below repeat the same numbers as text, so the two
// have to change together.
constexpr int kNotFound = 113;
constexpr int kInputOutputError = 5;
constexpr int kAlreadyInProgress = 37;
constexpr const char *kKeeperCommand = "keep-alive";

fs::path lockFile()
{
    return platform::sim::controlDir() / "launchd.lock";
}

fs::path stateFile()
{
    return platform::sim::controlDir() / "launchd.json";
}

// Missing, empty and malformed files all give an empty object: with exceptions switched off, a
// failed parse yields a discarded value, which is not an object.
Json readState()
{
    std::ifstream in(stateFile());
    std::stringstream text;
    text << in.rdbuf();
    Json state = Json::parse(text.str(), nullptr, false);
    return state.is_object() ? state : Json::object();
}

// The registry, read and written under its lock for one launchctl run.
class Registry {
public:
    Registry() : _lock(lockFile())
    {
        _state = readState();
        // Both objects are created here when absent, so the methods below can rely on them.
        if (!_state.contains("jobs"))
            _state["jobs"] = Json::object();
        if (!_state.contains("overrides"))
            _state["overrides"] = Json::object();
    }

    // Runs on every way out of a command, early returns included, so changes to the state need no
    // explicit save. The rename puts the new file in place in one step, and runKeeper(), which
    // reads without the lock, sees either the old state or the new one.
    ~Registry()
    {
        const auto temp = fs::path(stateFile()).concat(".tmp");
        {
            // The inner block closes the stream, and so flushes it, before the file is renamed.
            std::ofstream out(temp, std::ios::trunc);
            out << _state.dump(2) << "\n";
        }
        // The form with an error code is used because an exception must not leave a destructor;
        // after a failed rename the former state remains.
        std::error_code error;
        fs::rename(temp, stateFile(), error);
    }

    // Points into the registry's own state, so changes made through it are saved. The pointer ends
    // with the job's entry or with the registry, whichever goes first; null means that no such job
    // is loaded.
    Json *job(const std::string &label)
    {
        auto &jobs = _state["jobs"];
        const auto it = jobs.find(label);
        return it == jobs.end() ? nullptr : &*it;
    }
    Json &jobs() { return _state["jobs"]; }
    Json &overrides() { return _state["overrides"]; }

private:
    // The lock comes before the state, so it is taken before the file is read. It is released
    // after the destructor's body has run, and the write is therefore still covered.
    platform::NetworkConfigLock _lock;
    Json _state;
};

// The start time goes with the pid because the system may give the number of an ended process to
// another one.
SimProcess processOf(const Json &job)
{
    SimProcess process;
    process.pid = job.value("pid", 0L);
    process.startTime = job.value("startTime", 0ULL);
    return process;
}

// A pid of 0 marks a job that does not run, and isAlive() is not asked about it.
bool running(const Json &job)
{
    return job.value("pid", 0L) > 0 && isAlive(processOf(job));
}

// ProgramArguments comes first. Program stands in as the single argument when that list is missing
// or holds no strings.
std::vector<std::string> programArguments(const Json &plist)
{
    std::vector<std::string> args;
    if (const auto it = plist.find("ProgramArguments"); it != plist.end() && it->is_array())
        for (const auto &arg : *it)
            if (arg.is_string())
                args.push_back(arg.get<std::string>());
    if (const auto it = plist.find("Program"); it != plist.end() && it->is_string()) {
        if (args.empty())
            args.push_back(it->get<std::string>());
    }
    return args;
}

// The order is the reverse of programArguments(): Program wins here. With Program /bin/a and the
// arguments b and -x, /bin/a is started and its argument list still begins with b.
std::string programOf(const Json &plist)
{
    if (const auto it = plist.find("Program"); it != plist.end() && it->is_string())
        return it->get<std::string>();
    const auto args = programArguments(plist);
    return args.empty() ? std::string() : args.front();
}

// A real boolean true is required; a missing key or the string "true" gives false.
bool flag(const Json &plist, const char *key)
{
    const auto it = plist.find(key);
    return it != plist.end() && it->is_boolean() && it->get<bool>();
}

// A dictionary of conditions counts as a plain true, whatever it contains.
bool keepAlive(const Json &plist)
{
    const auto it = plist.find("KeepAlive");
    return it != plist.end() && ((it->is_boolean() && it->get<bool>()) || it->is_object());
}

// Built from nothing and not inherited whole: the variables with the listed names and prefixes are
// passed on, then the search path, the root and the home directory are set. The job file's own
// variables come last and can replace any of these.
std::map<std::string, std::string> jobEnvironment(const Json &plist)
{
    const auto root = platform::simRoot();
    std::map<std::string, std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        const std::string name = text.substr(0, eq);
        if (eq != std::string::npos &&
            (name.starts_with("VORN_") || name.starts_with("ASAN_") || name.starts_with("UBSAN_") ||
             name.starts_with("LSAN_") || name == "HELPER_LOG_LEVEL" || name == "TUN2SOCKS_LOG_LEVEL"))
            env[name] = text.substr(eq + 1);
    }
    env["PATH"] = simSearchPath(root);
    env[platform::kSimRootVariable] = root.string();
    env["HOME"] = platform::macPath("/var/root").string();
    if (const auto it = plist.find("EnvironmentVariables"); it != plist.end() && it->is_object())
        for (const auto &[name, value] : it->items())
            if (value.is_string())
                env[name] = value.get<std::string>();
    return env;
}

// Without a keeper entry the pid stays 0, which stopJob() reads as no keeper.
SimProcess keeperOf(const Json &job)
{
    SimProcess process;
    if (const auto it = job.find("keeper"); it != job.end() && it->is_object()) {
        process.pid = it->value("pid", 0L);
        process.startTime = it->value("startTime", 0ULL);
    }
    return process;
}

// Starts the job's keeper when the job file asks for keep-alive and none runs:
// a detached `vorn-sim keep-alive LABEL` that starts the job again whenever it
// has ended, as launchd does.
void ensureKeeper(Json &job)
{
    // The caller holds the registry's lock. A keeper that is still alive is kept, so calling this
    // repeatedly does not pile up processes.
    if (!keepAlive(job["plist"]) || isAlive(keeperOf(job)))
        return;
    std::error_code error;
    // The keeper is this same executable, found through its own link in /proc. When the link
    // cannot be read, the job goes on without a keeper.
    const auto self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return;
    SpawnOptions options;
    // An empty job file is passed, so the keeper gets the common variables and none of the job's
    // own.
    options.environment = jobEnvironment(Json::object());
    options.workingDirectory = platform::macPath("/");
    options.label = job.value("label", std::string());
    try {
        const auto keeper =
            spawnDetached(platform::simRoot(), self, {"launchd", kKeeperCommand, options.label}, options);
        // The keeper compares its own pid with this entry, so the entry has to be saved before the
        // lock is released and the keeper looks.
        job["keeper"] = {{"pid", keeper.pid}, {"startTime", keeper.startTime}};
    } catch (const std::system_error &) {
        // A keeper that cannot be spawned does not fail the command; the job is just not restarted
        // by itself.
        job.erase("keeper");
    }
}

// Starts the job's program; false when it cannot be started.
bool startJob(Json &job)
{
    const Json &plist = job["plist"];
    const auto args = programArguments(plist);
    const std::string program = programOf(plist);
    // With nothing to run the record is left as it was, without an exit status.
    if (program.empty() || args.empty())
        return false;
    SpawnOptions options;
    options.environment = jobEnvironment(plist);
    if (const auto it = plist.find("StandardOutPath"); it != plist.end() && it->is_string())
        options.standardOutput = resolveMacPath(it->get<std::string>());
    if (const auto it = plist.find("StandardErrorPath"); it != plist.end() && it->is_string())
        options.standardError = resolveMacPath(it->get<std::string>());
    options.workingDirectory = platform::macPath("/");
    if (const auto it = plist.find("WorkingDirectory"); it != plist.end() && it->is_string())
        options.workingDirectory = resolveMacPath(it->get<std::string>());
    options.label = job.value("label", std::string());
    try {
        const auto process = spawnDetached(platform::simRoot(), resolveMacPath(program), args, options);
        job["pid"] = process.pid;
        job["startTime"] = process.startTime;
        // The keeper measures the throttle interval from this moment, in microseconds.
        job["lastStart"] = platform::sim::nowMicros();
        job["runs"] = job.value("runs", 0) + 1;
        return true;
    } catch (const std::system_error &) {
        job["pid"] = 0;
        job["lastExitStatus"] = 78; // EX_CONFIG, as launchd reports a program it cannot spawn
        return false;
    }
}

// Stops the keeper and then the job, and leaves the record in the registry; removeJob() is what
// erases it. The keeper gets one second, the job the time from the settings.
void stopJob(Json &job)
{
    // The keeper goes first, so that it cannot start the job again meanwhile.
    if (const auto keeper = keeperOf(job); keeper.pid > 0)
        stopProcess(keeper, std::chrono::milliseconds(1000));
    // Without this entry ensureKeeper() is free to start a new keeper, and an old one that is
    // still there no longer finds its pid and leaves.
    job.erase("keeper");
    if (running(job)) {
        const auto timeout = std::chrono::milliseconds(readSettings(platform::simRoot()).jobStopTimeoutMs);
        stopProcess(processOf(job), timeout);
        // A stop on request is recorded as status 0, whatever the program itself returned.
        job["lastExitStatus"] = 0;
    }
    job["pid"] = 0;
}

// An override left by enable, disable or a forced load or unload wins over the job file in both
// directions: a stored false lets a job load although its file says Disabled.
bool disabled(Registry &registry, const std::string &label, const Json &plist)
{
    const auto it = registry.overrides().find(label);
    if (it != registry.overrides().end() && it->is_boolean())
        return it->get<bool>();
    return flag(plist, "Disabled");
}

// The file is the resolved path used for reading; the job's record keeps the path as the caller
// gave it.
struct LoadedPlist {
    fs::path file;
    Json plist;
    std::string label;
};

// Reads a job file; an error answer when it is missing or malformed.
std::optional<LoadedPlist> readJobFile(const std::string &path, const std::string &failedPrefix, ToolResult &error)
{
    LoadedPlist loaded;
    loaded.file = resolveMacPath(path);
    std::ifstream in(loaded.file);
    if (!in) {
        error = {2, {}, failedPrefix + ": 2: No such file or directory\n"};
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        loaded.plist = parsePlist(text.str());
    } catch (const PlistError &) {
        error = {22, {}, failedPrefix + ": 22: Invalid argument\n"};
        return std::nullopt;
    }
    // On a value that is not an object find() returns end(), so looking up the label before the
    // type is tested does no harm.
    const auto label = loaded.plist.find("Label");
    if (!loaded.plist.is_object() || label == loaded.plist.end() || !label->is_string() ||
        label->get<std::string>().empty()) {
        error = {22, {}, failedPrefix + ": 22: Invalid argument\n"};
        return std::nullopt;
    }
    loaded.label = label->get<std::string>();
    return loaded;
}

ToolResult loadJob(const std::string &path, bool force, const std::string &failedPrefix, const std::string &hint)
{
    ToolResult error;
    const auto loaded = readJobFile(path, failedPrefix, error);
    if (!loaded)
        return error;
    // Opened after the file has been read, so a bad file neither takes the lock nor touches the
    // registry.
    Registry registry;
    // Cleared before the test below, so that a disabled job can load. The override is saved with
    // the registry and stays even when the job turns out to be loaded already.
    if (force)
        registry.overrides()[loaded->label] = false;
    if (disabled(registry, loaded->label, loaded->plist))
        return {kInputOutputError, {}, failedPrefix + ": 5: Input/output error\n" + hint};
    if (const Json *job = registry.job(loaded->label); job)
        return {kAlreadyInProgress, {}, failedPrefix + ": 37: Operation already in progress\n"};
    Json job = {{"label", loaded->label}, {"path", path}, {"plist", loaded->plist}, {"pid", 0}, {"runs", 0}};
    // Keep-alive implies a start at load time. The result of the start is not looked at: a job
    // that could not start is still loaded, and its keeper may try again.
    if (flag(loaded->plist, "RunAtLoad") || keepAlive(loaded->plist)) {
        startJob(job);
        ensureKeeper(job);
    }
    // Entered after the start, with the lock still held; the new keeper waits for that lock and so
    // finds a complete record.
    registry.jobs()[loaded->label] = job;
    return {};
}

ToolResult removeJob(Registry &registry, const std::string &label, const std::string &failedPrefix)
{
    Json *job = registry.job(label);
    if (!job)
        return {kNotFound, {}, failedPrefix + ": 113: Could not find specified service\n"};
    // The record holds the pids needed for stopping, so it is erased afterwards. The job pointer
    // is dead from then on.
    stopJob(*job);
    registry.jobs().erase(label);
    return {};
}

// "system/LABEL" -> LABEL; none for another domain or form.
std::optional<std::string> systemLabel(const std::string &target)
{
    const std::string prefix = std::string(kSystemDomain) + "/";
    if (!target.starts_with(prefix) || target.size() == prefix.size())
        return std::nullopt;
    return target.substr(prefix.size());
}

ToolResult notFound(const std::string &label)
{
    return {kNotFound, {}, "Could not find service \"" + label + "\" in domain for system\n"};
}

ToolResult badTarget(const std::string &target)
{
    return {64, {}, "Unrecognized target specifier: " + target + "\n"};
}

std::string printJob(const std::string &label, const Json &job)
{
    const Json &plist = job["plist"];
    // Asked once, so that the count, the state and the pid line agree even if the process ends
    // during the printing.
    const bool isRunning = running(job);
    std::string out = std::string(kSystemDomain) + "/" + label + " = {\n";
    out += "\tactive count = " + std::string(isRunning ? "1" : "0") + "\n";
    out += "\tpath = " + job.value("path", std::string()) + "\n";
    out += "\ttype = LaunchDaemon\n";
    out += std::string("\tstate = ") + (isRunning ? "running" : "not running") + "\n\n";
    out += "\tprogram = " + programOf(plist) + "\n";
    out += "\targuments = {\n";
    for (const auto &arg : programArguments(plist))
        out += "\t\t" + arg + "\n";
    out += "\t}\n\n";
    if (plist.contains("StandardOutPath"))
        out += "\tstdout path = " + plist.value("StandardOutPath", std::string()) + "\n";
    if (plist.contains("StandardErrorPath"))
        out += "\tstderr path = " + plist.value("StandardErrorPath", std::string()) + "\n";
    out += "\tdomain = system\n";
    out += "\truns = " + std::to_string(job.value("runs", 0)) + "\n";
    if (isRunning)
        out += "\tpid = " + std::to_string(job.value("pid", 0L)) + "\n";
    if (job.contains("lastExitStatus"))
        out += "\tlast exit code = " + std::to_string(job.value("lastExitStatus", 0)) + "\n";
    else
        out += "\tlast exit code = (never exited)\n";
    out += "}\n";
    return out;
}

// Puts the text in quotation marks with a backslash before each inner quotation mark and
// backslash, so that neither can end the string early.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string listJob(const std::string &label, const Json &job)
{
    const Json &plist = job["plist"];
    std::string out = "{\n";
    if (plist.contains("StandardOutPath"))
        out += "\t\"StandardOutPath\" = " + quoted(plist.value("StandardOutPath", std::string())) + ";\n";
    out += "\t\"LimitLoadToSessionType\" = \"System\";\n";
    if (plist.contains("StandardErrorPath"))
        out += "\t\"StandardErrorPath\" = " + quoted(plist.value("StandardErrorPath", std::string())) + ";\n";
    out += "\t\"Label\" = " + quoted(label) + ";\n";
    // OnDemand is the opposite of keep-alive: a job that is kept running is not started on demand.
    out += std::string("\t\"OnDemand\" = ") + (keepAlive(plist) ? "false" : "true") + ";\n";
    // A job without a recorded status shows 0 here, where printJob() says that it never exited.
    out += "\t\"LastExitStatus\" = " + std::to_string(job.value("lastExitStatus", 0)) + ";\n";
    if (running(job))
        out += "\t\"PID\" = " + std::to_string(job.value("pid", 0L)) + ";\n";
    out += "\t\"Program\" = " + quoted(programOf(plist)) + ";\n";
    out += "\t\"ProgramArguments\" = (\n";
    for (const auto &arg : programArguments(plist))
        out += "\t\t" + quoted(arg) + ";\n";
    out += "\t);\n};\n";
    return out;
}

// Added when a load is refused because the job is disabled; bootstrap passes an empty hint in its
// place.
const char *const kLoadHint = "Try running `launchctl bootstrap` as root for richer errors.\n";
const char *const kUsage = "Usage: launchctl <subcommand> ... | help [subcommand]\n";

} // namespace

ToolResult runLaunchctl(const Arguments &args)
{
    if (args.empty())
        return {64, {}, kUsage};
    const std::string &command = args[0];

    if (command == "load" || command == "unload") {
        bool force = false;
        std::vector<std::string> paths;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-w")
                force = true;
            else if (args[i] == "-F")
                force = true;
            else
                paths.push_back(args[i]);
        }
        if (paths.empty())
            return {64, {}, "Usage: launchctl " + command + " <service-path, service-path2, ...>\n"};
        ToolResult combined;
        // The paths are handled one by one, and a failure does not keep the following ones from
        // being tried. The registry is opened anew for each, so the lock is not held across the
        // whole list.
        for (const auto &path : paths) {
            ToolResult result;
            if (command == "load") {
                result = loadJob(path, force, "Load failed", kLoadHint);
            } else {
                ToolResult error;
                const auto loaded = readJobFile(path, "Unload failed", error);
                if (!loaded) {
                    result = error;
                } else {
                    Registry registry;
                    // Saved even when the job is not loaded and the removal below reports an
                    // error.
                    if (force)
                        registry.overrides()[loaded->label] = true;
                    result = removeJob(registry, loaded->label, "Unload failed");
                }
            }
            // The last failure decides the status: results of 5, 37 and 0 give 37, while the
            // output of all three is kept.
            if (result.status != 0)
                combined.status = result.status;
            combined.out += result.out;
            combined.err += result.err;
        }
        return combined;
    }
    if (command == "bootstrap") {
        if (args.size() != 3 || args[1] != kSystemDomain)
            return {64, {}, "Usage: launchctl bootstrap system <service-path>\n"};
        return loadJob(args[2], false, "Bootstrap failed", "");
    }
    if (command == "bootout") {
        Registry registry;
        if (args.size() == 2) {
            const auto label = systemLabel(args[1]);
            if (!label)
                return badTarget(args[1]);
            return removeJob(registry, *label, "Boot-out failed");
        }
        if (args.size() == 3 && args[1] == kSystemDomain) {
            ToolResult error;
            const auto loaded = readJobFile(args[2], "Boot-out failed", error);
            if (!loaded)
                return error;
            return removeJob(registry, loaded->label, "Boot-out failed");
        }
        return {64, {}, "Usage: launchctl bootout system/<label> | system <service-path>\n"};
    }
    if (command == "enable" || command == "disable") {
        if (args.size() != 2)
            return {64, {}, "Usage: launchctl " + command + " <service-target>\n"};
        const auto label = systemLabel(args[1]);
        if (!label)
            return badTarget(args[1]);
        Registry registry;
        // Records the wish and nothing more: a running job runs on, and the override is consulted
        // when the job is next loaded.
        registry.overrides()[*label] = command == "disable";
        return {};
    }
    if (command == "kickstart") {
        bool kill = false, printPid = false;
        std::string target;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "-k")
                kill = true;
            else if (args[i] == "-p")
                printPid = true;
            else
                target = args[i];
        }
        // Without a target the text is empty, which systemLabel() refuses.
        const auto label = systemLabel(target);
        if (!label)
            return badTarget(target);
        Registry registry;
        Json *job = registry.job(*label);
        if (!job)
            return notFound(*label);
        // This ends the keeper as well, so the job counts as not running below and gets a fresh
        // process.
        if (kill)
            stopJob(*job);
        // A job that already runs is left alone and counts as success, since the second test is
        // skipped.
        if (!running(*job) && !startJob(*job))
            return {kInputOutputError, {}, "Could not kickstart service \"" + *label + "\": 5: Input/output error\n"};
        // Brings back the keeper that a stop has removed, or one that has died since.
        ensureKeeper(*job);
        return {0, printPid ? std::to_string(job->value("pid", 0L)) + "\n" : std::string(), {}};
    }
    if (command == "print") {
        if (args.size() != 2)
            return {64, {}, "Usage: launchctl print <domain-target | service-target>\n"};
        const auto label = systemLabel(args[1]);
        if (!label)
            return badTarget(args[1]);
        Registry registry;
        const Json *job = registry.job(*label);
        if (!job)
            return {kNotFound, {}, "Bad request.\nCould not find service \"" + *label + "\" in domain for system\n"};
        return {0, printJob(*label, *job), {}};
    }
    if (command == "list") {
        Registry registry;
        if (args.size() == 2) {
            // Takes the bare label here, where print and kickstart want system/LABEL.
            const Json *job = registry.job(args[1]);
            if (!job)
                return {kNotFound, {}, "Could not find service \"" + args[1] + "\" in domain for port\n"};
            return {0, listJob(args[1], *job), {}};
        }
        std::string out = "PID\tStatus\tLabel\n";
        // A job that does not run shows a dash in the pid column, even if its record still holds
        // an old pid.
        for (const auto &[label, job] : registry.jobs().items())
            out += (running(job) ? std::to_string(job.value("pid", 0L)) : std::string("-")) + "\t" +
                   std::to_string(job.value("lastExitStatus", 0)) + "\t" + label + "\n";
        return {0, out, {}};
    }
    return {64, {}, "Unrecognized subcommand: " + command + "\n" + kUsage};
}

// The body of the keeper process for one job. It returns 0 when the job is gone or belongs to
// another keeper, and otherwise looks about ten times a second.
int runKeeper(const std::string &label)
{
    const auto self = static_cast<long>(::getpid());
    // launchctl records this keeper while it holds the registry's lock: wait
    // for that before the first look.
    {
        platform::NetworkConfigLock wait(lockFile());
    }
    for (;;) {
        // A look without the lock first: the registry is replaced by rename, and
        // most looks find the job running.
        const Json state = readState();
        const auto jobs = state.find("jobs");
        // The keeper entry is what entitles this process to go on: after an unload, a stop or a
        // replacement it does not hold this pid, and the keeper ends by itself.
        if (jobs == state.end() || !jobs->contains(label) || keeperOf((*jobs)[label]).pid != self)
            return 0;
        if (!running((*jobs)[label])) {
            // The tests are repeated under the lock, because a command may have removed, stopped
            // or restarted the job since the look without it.
            Registry registry;
            Json *job = registry.job(label);
            if (!job || keeperOf(*job).pid != self)
                return 0;
            if (!running(*job)) {
                (*job)["pid"] = 0;
                const Json &plist = (*job)["plist"];
                const auto throttle = plist.find("ThrottleInterval");
                // ThrottleInterval is in seconds and becomes milliseconds; without an integer
                // there, the setting applies. With 10 and a start 4 seconds ago, 4000 is below
                // 10000, and the job waits for a later round.
                const long long throttleMs = throttle != plist.end() && throttle->is_number_integer()
                                                 ? throttle->get<long long>() * 1000
                                                 : readSettings(platform::simRoot()).throttleIntervalMs;
                const long long sinceStartMs = (platform::sim::nowMicros() - job->value("lastStart", 0LL)) / 1000;
                // Counted from the last start and not from the end, so a job that ran longer than
                // the interval is started again at once.
                if (sinceStartMs >= throttleMs)
                    startJob(*job);
            }
        }
        // The registry has gone out of scope by now, so the lock is free for commands while the
        // keeper sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace vorn::macsim
