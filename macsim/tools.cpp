#include "macsim/tools.h"

#include "macsim/ifconfig.h"
#include "macsim/launchd.h"
#include "macsim/networksetup.h"
#include "macsim/osascript.h"
#include "macsim/processes.h"
#include "macsim/route.h"
#include "macsim/scutil.h"
#include "macsim/sim_root.h"
#include "platform/mac_path.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <regex>
#include <unistd.h>

namespace vorn::macsim {
namespace {

namespace fs = std::filesystem;

// A user or group of the Mac as this machine knows it: a number, or a name it
// has (root, staff); nothing for one it lacks (wheel on most machines).
std::optional<unsigned> knownId(const std::string &text, bool group)
{
    // Needed before the digit test, because all_of holds for an empty string and stoul would throw
    // on it.
    if (text.empty())
        return std::nullopt;
    // A number is taken as it is, whether or not the machine has an account with it.
    if (std::all_of(text.begin(), text.end(), ::isdigit))
        return static_cast<unsigned>(std::stoul(text));
    if (group) {
        const struct group *entry = ::getgrnam(text.c_str());
        return entry ? std::optional(static_cast<unsigned>(entry->gr_gid)) : std::nullopt;
    }
    const struct passwd *entry = ::getpwnam(text.c_str());
    return entry ? std::optional(static_cast<unsigned>(entry->pw_uid)) : std::nullopt;
}

// chown [-h] OWNER[:GROUP] FILE...: checks the files (inside the root), records
// the call and gives each file the owner and group that this machine knows (an
// unknown one is left as it is); -h changes a link itself, and a link is never
// followed out of the root. Run by an ordinary user, the simulation cannot give
// files away: that refusal is no failure.
ToolResult runChown(const Arguments &args)
{
    size_t i = 0;
    bool noFollow = false;
    // Every leading argument with a dash counts as options, and an h anywhere in it counts, as in
    // "-fh".
    for (; i < args.size() && args[i].starts_with("-"); ++i)
        noFollow = noFollow || args[i].find('h') != std::string::npos;
    if (args.size() < i + 2)
        return {1, {}, "usage: chown [-fhv] [-R [-H | -L | -P]] owner[:group] file ...\n"};
    // "root:wheel" splits at 4 into "root" and "wheel". Without a colon, substr takes the whole
    // text as owner. An empty side, as in ":staff", gives no id, so that half stays unchanged.
    const auto colon = args[i].find(':');
    const auto owner = knownId(args[i].substr(0, colon), false);
    const auto group = colon == std::string::npos ? std::nullopt : knownId(args[i].substr(colon + 1), true);
    // An id of -1 tells chown and lchown to leave that half alone.
    const uid_t uid = owner ? static_cast<uid_t>(*owner) : static_cast<uid_t>(-1);
    const gid_t gid = group ? static_cast<gid_t>(*group) : static_cast<gid_t>(-1);
    std::error_code error;
    const auto root = fs::weakly_canonical(platform::simRoot(), error);
    ToolResult result;
    for (size_t f = i + 1; f < args.size(); ++f) {
        const auto file = resolveMacPath(args[f]);
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // existing.
        if (!fs::exists(fs::symlink_status(file, error))) {
            result.status = 1;
            result.err += "chown: " + args[f] + ": No such file or directory\n";
            continue;
        }
        // Without -h the path is resolved first, so the test below applies to the place where the
        // link leads. A link in the root to a program outside it gives a relative path starting
        // with ".." and is skipped with no error.
        const auto target = noFollow ? file : fs::weakly_canonical(file, error);
        const auto inside = target.lexically_relative(root);
        if ((!owner && !group) || root.empty() || inside.empty() || *inside.begin() == "..")
            continue;
        if ((noFollow ? ::lchown(target.c_str(), uid, gid) : ::chown(target.c_str(), uid, gid)) != 0 &&
            !(errno == EPERM && ::geteuid() != 0)) {
            result.status = 1;
            result.err += "chown: " + args[f] + ": " + std::strerror(errno) + "\n";
        }
    }
    return result;
}

// install [-d] [-m MODE] [-o OWNER] [-g GROUP] SOURCE TARGET: copies with the
// mode; owner and group are recorded only. The target always lies inside the
// root; a source outside it (the application bundle) is read where it is.
ToolResult runInstall(const Arguments &args)
{
    // Stays empty when -m is absent: new folders then keep their default mode, while a copied file
    // gets 0755.
    std::optional<fs::perms> mode;
    bool directories = false;
    std::vector<std::string> operands;
    for (size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "-m" || args[i] == "-o" || args[i] == "-g") && i + 1 < args.size()) {
            // Read as octal: "644" becomes 0644, which is 420 in decimal.
            if (args[i] == "-m")
                mode = static_cast<fs::perms>(std::stoul(args[i + 1], nullptr, 8));
            // Steps over the option's value, which would otherwise be taken for a file operand.
            ++i;
        } else if (args[i] == "-d") {
            directories = true;
        } else if (args[i] == "-c" || args[i] == "-p" || args[i] == "-S") {
        } else {
            operands.push_back(args[i]);
        }
    }
    try {
        if (directories) {
            // Existing folders are no error. The mode is applied to the last folder of the path;
            // parents created on the way keep the default.
            for (const auto &operand : operands) {
                const auto dir = resolveMacPath(operand);
                fs::create_directories(dir);
                if (mode)
                    fs::permissions(dir, *mode);
            }
            return {};
        }
        if (operands.size() != 2)
            return {64, {}, "usage: install [-m mode] [-o owner] [-g group] file1 file2\n"};
        fs::path source = operands[0];
        // The path as given wins if it exists on the machine; the mapped one is tried after that.
        if (!fs::exists(source))
            source = resolveMacPath(operands[0]);
        fs::path target = resolveMacPath(operands[1]);
        if (fs::is_directory(target))
            target /= source.filename();
        // copy_file refuses an existing target. Removing it first also replaces a link at that
        // place instead of the file it points to.
        fs::remove(target);
        fs::copy_file(source, target);
        // Set last, because copy_file gives the target the source's permissions.
        fs::permissions(target, mode.value_or(fs::perms(0755)));
    } catch (const std::exception &error) {
        return {71, {}, std::string("install: ") + error.what() + "\n"};
    }
    return {};
}

const std::map<std::string, int> kSignals = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT},
};

std::optional<int> signalNamed(std::string name)
{
    // "SIGTERM" and "TERM" both find SIGTERM, and "9" gives 9. Names must be in capitals; a bare
    // "SIG" leaves nothing and is refused.
    if (name.starts_with("SIG"))
        name = name.substr(3);
    if (const auto it = kSignals.find(name); it != kSignals.end())
        return it->second;
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
        return std::stoi(name);
    return std::nullopt;
}

// pgrep and pkill over the processes the simulation started, never the machine's.
ToolResult runProcessMatch(bool kill, const Arguments &args)
{
    bool exact = false, full = false, list = false;
    int signal = SIGTERM;
    std::optional<std::string> pattern;
    for (size_t i = 0; i < args.size(); ++i) {
        // The fixed options are tested before signal names, so "-KILL" is a signal but "-f" never
        // is. An unknown option is refused while no pattern has been given; if there are several
        // operands, the last is the pattern.
        const std::string &arg = args[i];
        if (arg == "-x")
            exact = true;
        else if (arg == "-f")
            full = true;
        else if (arg == "-l" && !kill)
            list = true;
        else if (arg == "-s" && kill && i + 1 < args.size()) {
            const auto named = signalNamed(args[++i]);
            if (!named)
                return {2, {}, "pkill: unknown signal " + args[i] + "\n"};
            signal = *named;
        } else if (kill && arg.size() > 1 && arg[0] == '-' && signalNamed(arg.substr(1)))
            signal = *signalNamed(arg.substr(1));
        else if (arg.starts_with("-") && !pattern)
            return {2, {}, std::string(kill ? "pkill" : "pgrep") + ": unknown option " + arg + "\n"};
        else
            pattern = arg;
    }
    if (!pattern)
        return {2, {}, std::string("usage: ") + (kill ? "pkill [-signal] [-fx] pattern\n" : "pgrep [-flx] pattern\n")};
    std::regex expression;
    try {
        expression = std::regex(*pattern, std::regex::extended);
    } catch (const std::regex_error &) {
        return {2, {}, std::string(kill ? "pkill" : "pgrep") + ": bad pattern " + *pattern + "\n"};
    }
    // Status 1 means nothing matched. A match sets it to 0, but for pkill only when the signal was
    // delivered according to signalProcess.
    ToolResult result{1, {}, {}};
    for (const auto &process : liveProcesses(platform::simRoot())) {
        std::string subject = process.name;
        // With -f the match runs over the arguments joined by single spaces, {"sleep", "60"}
        // giving "sleep 60"; otherwise over the name.
        if (full) {
            subject.clear();
            for (const auto &arg : process.argv)
                subject += (subject.empty() ? "" : " ") + arg;
        }
        // With -x the whole subject has to match: "vpn" finds "vpnd" without -x but not with it.
        const bool matches = exact ? std::regex_match(subject, expression) : std::regex_search(subject, expression);
        if (!matches)
            continue;
        if (kill) {
            if (signalProcess(process, signal))
                result.status = 0;
        } else {
            result.status = 0;
            result.out += std::to_string(process.pid) + (list ? " " + process.name : "") + "\n";
        }
    }
    return result;
}

} // namespace

// Must agree with runScutil, which ignores its input when it has arguments. Saying true elsewhere
// would make a caller wait for input that no tool uses.
bool readsInput(const std::string &tool, const Arguments &args)
{
    return tool == "scutil" && args.empty();
}

ToolResult runStandIn(const std::string &tool, const Arguments &args, const std::string &input)
{
    if (tool == "networksetup") {
        platform::NetworkConfigStore store;
        return runNetworksetup(store, args);
    }
    if (tool == "launchctl")
        return runLaunchctl(args);
    if (tool == "osascript")
        return runOsascript(args);
    if (tool == "scutil")
        return runScutil(args, input);
    if (tool == "chown")
        return runChown(args);
    if (tool == "install")
        return runInstall(args);
    if (tool == "ifconfig")
        return runIfconfig(args);
    if (tool == "route")
        return runRoute(args);
    if (tool == "netstat")
        return runNetstat(args);
    if (tool == "pgrep" || tool == "pkill")
        return runProcessMatch(tool == "pkill", args);
    // 127 is the status a shell gives for a command it cannot find.
    return {127, {}, tool + ": not a stand-in of the simulated Mac\n"};
}

} // namespace vorn::macsim
