/*
 * Builds, checks and locates the folder tree that plays the Mac's file system, and keeps its
 * settings file. One table of Mac paths drives the work: initRoot creates an entry for each path
 * it can serve, missingFromRoot compares the disk with what initRoot would create, and findRoot
 * recognises a program's invocation path by the same entries. What initRoot writes and what
 * missingFromRoot expects must therefore change together. Path mapping and the search path rest on
 * the root that was found.
 */
#include "macsim/sim_root.h"

#include "platform/atomic_file.h"

#include "platform/mac_path.h"
#include "platform/process_runner.h"
#include "platform/sim_control.h"
#include "platform/text_forms.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr const char *kSettingsFile = "config.json";
// Fixed rather than taken from PATH: a PATH made by simSearchPath lists the root's folders first,
// and a lookup there could find a wrapper instead of the machine's program.
constexpr const char *kMachineSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// Folders every simulated Mac has.
const char *const kFolders[] = {
    "/Library/Preferences/SystemConfiguration",
    "/Library/LaunchDaemons",
    "/Library/PrivilegedHelperTools",
    "/Library/Application Support",
    "/var/log",
    "/var/root",
    "/private/tmp",
    "/usr/bin",
    "/usr/sbin",
    "/bin",
    "/sbin",
};

} // namespace

const std::vector<ToolPlacement> &toolPlacements()
{
    static const std::vector<ToolPlacement> placements = {
        {"/usr/sbin/networksetup", "networksetup"},
        {"/bin/launchctl", "launchctl"},
        {"/usr/bin/osascript", "osascript"},
        {"/usr/sbin/scutil", "scutil"},
        {"/usr/sbin/chown", "chown"},
        {"/usr/bin/install", "install"},
        {"/usr/bin/pgrep", "pgrep"},
        {"/usr/bin/pkill", "pkill"},
        {"/sbin/ifconfig", "ifconfig"},
        {"/sbin/route", "route"},
        {"/usr/sbin/netstat", "netstat"},
        // The machine's own tools for what behaves the same on both systems.
        {"/bin/sh", ""},
        {"/bin/bash", ""},
        {"/bin/rm", ""},
        {"/bin/mkdir", ""},
        {"/bin/chmod", ""},
        {"/bin/sleep", ""},
        {"/bin/cat", ""},
        {"/bin/cp", ""},
        {"/bin/mv", ""},
        {"/bin/ln", ""},
        {"/bin/echo", ""},
        {"/bin/test", ""},
        {"/usr/bin/true", ""},
        {"/usr/bin/false", ""},
        {"/usr/bin/env", ""},
    };
    return placements;
}

std::optional<std::string> standInFor(std::string_view programName)
{
    // The test for an empty tool keeps an empty program name from matching a machine program's
    // entry.
    for (const auto &placement : toolPlacements())
        if (!placement.tool.empty() && placement.tool == programName)
            return placement.tool;
    return std::nullopt;
}

std::optional<fs::path> findRoot(std::string_view argv0)
{
    const auto fromEnvironment = platform::simRoot();
    // A root set in the environment decides alone: when it is "/", the answer is none and the
    // invocation path is not tried.
    if (!fromEnvironment.empty())
        return fromEnvironment.lexically_normal() == "/" ? std::nullopt : std::optional(fromEnvironment);
    const std::string invoked(argv0);
    for (const auto &placement : toolPlacements()) {
        // The invocation path must be longer than the Mac path, or nothing would be left for the
        // root. "/tmp/mac/usr/sbin/scutil" less the 16 characters of "/usr/sbin/scutil" gives
        // "/tmp/mac".
        if (placement.tool.empty() || invoked.size() <= placement.macPath.size())
            continue;
        if (invoked.compare(invoked.size() - placement.macPath.size(), std::string::npos, placement.macPath) == 0)
            return fs::absolute(invoked.substr(0, invoked.size() - placement.macPath.size()));
    }
    return std::nullopt;
}

fs::path resolveMacPath(std::string_view path)
{
    const fs::path given(path);
    const auto root = platform::simRoot();
    if (root.empty() || !given.is_absolute())
        return given;
    // Compared as text, without following links. With root /tmp/mac, "/tmp/mac/var/log" becomes
    // "var/log" and is kept, while "/var/log" becomes "../../var/log" and is mapped. The root
    // itself gives "." and is kept too.
    const auto relative = given.lexically_normal().lexically_relative(root.lexically_normal());
    if (!relative.empty() && *relative.begin() != "..")
        return given;
    return platform::macPath(path);
}

std::string simSearchPath(const fs::path &root)
{
    std::string path;
    // relative_path drops the leading slash. Without that, joining an absolute path with / would
    // discard the root and name the machine's own folder; the other joins of root and Mac path
    // need it for the same reason.
    for (const char *folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        path += (root / fs::path(folder).relative_path()).string() + ":";
    return path + kMachineSearchPath;
}

namespace {

// A machine program appears under the root as a small script that runs it, never
// as a link: writing to the root's copy must not reach the machine's own file.
std::string machineProgramWrapper(const fs::path &program)
{
    // exec lets the program take over the shell's process, so its process id, signals and exit
    // status are the program's own, and "$@" keeps arguments with blanks whole. missingFromRoot
    // compares this text exactly, so any change to it makes existing roots report their wrappers
    // as stale.
    return "#!/bin/sh\nexec " + platform::shellQuote(program.string()) + " \"$@\"\n";
}

void writeMachineProgramWrapper(const fs::path &target, const fs::path &program)
{
    platform::replaceFileAtomically(target, machineProgramWrapper(program), 0755);
}

// An unreadable or missing file gives an empty string, which never equals a wrapper's text.
std::string fileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

void initRoot(const fs::path &root, const fs::path &toolProgram, const platform::NetworkConfig &config)
{
    // Tested before anything is created. Normalising also catches spellings such as "/usr/..".
    if (root.empty() || fs::absolute(root).lexically_normal() == "/")
        throw std::invalid_argument("the simulated root must not be the machine's root");
    for (const char *folder : kFolders)
        fs::create_directories(root / fs::path(folder).relative_path());
    fs::create_directories(platform::sim::controlDir(root));
    for (const auto &placement : toolPlacements()) {
        const fs::path target = root / fs::path(placement.macPath).relative_path();
        fs::path source = toolProgram;
        if (placement.tool.empty()) {
            const auto name = fs::path(placement.macPath).filename().string();
            const auto found = platform::findProgram(name, kMachineSearchPath);
            // A program the machine lacks is left out without an error, and missingFromRoot does
            // not report it either.
            if (!found)
                continue;
            source = *found;
        }
        // create_symlink fails when something is already there, so a repeated init has to clear
        // the place first. An absent target is no error.
        std::error_code error;
        fs::remove(target, error);
        if (placement.tool.empty())
            writeMachineProgramWrapper(target, fs::absolute(source));
        else
            fs::create_symlink(fs::absolute(source), target);
    }
    platform::NetworkConfigStore store(root / fs::path(platform::kNetworkPreferencesPath).relative_path());
    platform::NetworkConfigLock lock(store.lockFile());
    store.writeLocked(config);
    // Unlike the network configuration, existing settings survive a repeated init.
    if (!fs::exists(platform::sim::controlDir(root) / kSettingsFile))
        writeSettings(root, SimSettings{});
}

std::vector<std::string> missingFromRoot(const fs::path &root, const fs::path &toolProgram)
{
    std::vector<std::string> missing;
    // Passed to the filesystem calls so that they answer false instead of throwing; a path that
    // cannot be examined then counts as missing.
    std::error_code error;
    for (const char *folder : kFolders)
        if (!fs::is_directory(root / fs::path(folder).relative_path(), error))
            missing.push_back(folder);
    for (const auto &placement : toolPlacements()) {
        const fs::path target = root / fs::path(placement.macPath).relative_path();
        if (!placement.tool.empty()) {
            // The link's text is compared, not the file it leads to, so the same program reached
            // by another spelling of its path is reported.
            if (!fs::is_symlink(target, error) || fs::read_symlink(target, error) != fs::absolute(toolProgram))
                missing.push_back(placement.macPath);
            continue;
        }
        const auto found = platform::findProgram(fs::path(placement.macPath).filename().string(), kMachineSearchPath);
        // A link is stale even if the file behind it has the right text, since writing to it would
        // reach that file.
        if (found && (fs::is_symlink(target, error) || fileText(target) != machineProgramWrapper(fs::absolute(*found))))
            missing.push_back(placement.macPath);
    }
    if (!fs::is_regular_file(root / fs::path(platform::kNetworkPreferencesPath).relative_path(), error))
        missing.push_back(platform::kNetworkPreferencesPath);
    const auto control = platform::sim::controlDir(root);
    if (!fs::is_regular_file(control / kSettingsFile, error))
        missing.push_back((control.lexically_relative(root) / kSettingsFile).string());
    return missing;
}

SimSettings readSettings(const fs::path &root)
{
    SimSettings settings;
    std::ifstream in(platform::sim::controlDir(root) / kSettingsFile);
    if (!in)
        return settings;
    std::stringstream text;
    text << in.rdbuf();
    const Json document = Json::parse(text.str(), nullptr, false);
    if (!document.is_object())
        return settings;
    // Each key falls back by itself: {"promptAnswer": "fail"} gives "fail", true, 5000 and 10000.
    // A value of the wrong kind, such as text for a number, throws.
    settings.promptAnswer = document.value("promptAnswer", settings.promptAnswer);
    settings.resolverRequestsAAAA = document.value("resolverRequestsAAAA", settings.resolverRequestsAAAA);
    settings.jobStopTimeoutMs = document.value("jobStopTimeoutMs", settings.jobStopTimeoutMs);
    settings.throttleIntervalMs = document.value("throttleIntervalMs", settings.throttleIntervalMs);
    return settings;
}

// Writes just these four keys, so anything else in the file is lost. To change one setting, read
// them all first and write them back.
void writeSettings(const fs::path &root, const SimSettings &settings)
{
    const auto dir = platform::sim::controlDir(root);
    fs::create_directories(dir);
    const Json document = {{"promptAnswer", settings.promptAnswer},
                           {"resolverRequestsAAAA", settings.resolverRequestsAAAA},
                           {"jobStopTimeoutMs", settings.jobStopTimeoutMs},
                           {"throttleIntervalMs", settings.throttleIntervalMs}};
    // The temporary file lies in the same folder, which keeps the rename within one file system.
    // The block below closes the stream before it.
    const auto temp = dir / (std::string(kSettingsFile) + ".tmp");
    {
        std::ofstream out(temp, std::ios::trunc);
        out << document.dump(2) << "\n";
    }
    fs::rename(temp, dir / kSettingsFile);
}

} // namespace vorn::macsim
