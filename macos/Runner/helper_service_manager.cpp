/*
 * Builds the shell scripts that install and start a root launchd job, runs them through
 * osascript's administrator prompt and checks the outcome. A script is a header of quoted
 * variables followed by a fixed body, escaped once more as an AppleScript string. Success needs a
 * zero exit status and then a separate check, such as the job file being there or launchd
 * reporting the job as running. The checks place their paths through the same platform call as the
 * scripts that are run, so both look at the same files. The only state kept here is a check that
 * tests can replace.
 */
#include "macos/Runner/helper_service_manager.h"

#include "platform/bundle.h"
#include "platform/debug_log.h"
#include "platform/mac_path.h"
#include "platform/netns_guard.h"
#include "platform/process_runner.h"
#include "platform/text_forms.h"

#include <array>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorn::host {
namespace {

namespace fs = std::filesystem;

// One row becomes one assignment in the script's header. The array's size has to match its rows:
// one row too many does not compile, but a size too large leaves a row of null pointers, which
// installScript would then read as text.
struct ScriptValue {
    // Written unquoted to the left of "=", so it has to be a valid shell name, spelled exactly as
    // the body uses it.
    const char *variable;
    const char *value;
    bool isPath; // a Mac path, placed under the simulated root in that profile
};

// The one table of the install script's tools, paths and names.
constexpr std::array<ScriptValue, 29> kInstallTable{{
    {"LAUNCHCTL", "/bin/launchctl", true},
    {"RM", "/bin/rm", true},
    {"PGREP", "/usr/bin/pgrep", true},
    {"PKILL", "/usr/bin/pkill", true},
    {"SLEEP", "/bin/sleep", true},
    {"MKDIR", "/bin/mkdir", true},
    {"CHOWN", "/usr/sbin/chown", true},
    {"CHMOD", "/bin/chmod", true},
    {"MV", "/bin/mv", true},
    {"INSTALL", "/usr/bin/install", true},
    {"VORNHELPER_DST", kHelperInstalledPath, true},
    {"VORNHELPER_DST_DIR", "/Library/PrivilegedHelperTools", true},
    {"VORNHELPER_LABEL", kHelperLabel, false},
    {"VORNHELPER_PLIST", kHelperJobFilePath, true},
    {"VORNHELPER_SUPPORT_DIR", kHelperSupportDirectory, true},
    {"VORNAPP_SHARED_DIR", kSharedMarkerDirectory, true},
    {"LEGACY_HELPER_LABEL", "com.vornpelto.main.helper", false},
    {"LEGACY_HELPER_PLIST", "/Library/LaunchDaemons/com.vornpelto.main.helper.plist", true},
    {"LEGACY_HELPER_BIN", "/Library/PrivilegedHelperTools/proxy_helper", true},
    {"LEGACY_MAIN_HELPER_BIN", "/Library/PrivilegedHelperTools/com.vornpelto.main.helper", true},
    {"LEGACY_REVERSE_DNS_HELPER_PROCESS", "com.vornpelto.vornhelper", false},
    {"LEGACY_REVERSE_DNS_HELPER_BIN", "/Library/PrivilegedHelperTools/com.vornpelto.vornhelper", true},
    {"LEGACY_DAEMON_PLIST", "/Library/LaunchDaemons/VornDaemon.plist", true},
    {"DROSEN_HELPER_LABEL", "com.drosen.helper", false},
    {"DROSEN_HELPER_PLIST", "/Library/LaunchDaemons/com.drosen.helper.plist", true},
    {"VORNHELPER_APP_RECORD", platform::kInstalledAppRecord, true},
    {"HELPER_SRC", "", false},     // the bundle resource, given per run
    {"VORNAPP_RECORD", "", false}, // the record of the installing application, given per run
    {"VORNAPP_USER", "", false},   // its user's number, given per run
}};

// Programs whose running processes the script ends, found by their full path.
constexpr std::array<std::pair<const char *, const char *>, 3> kProcessPatterns{{
    {"VORNHELPER_PATTERN", kHelperInstalledPath},
    {"LEGACY_HELPER_PATTERN", "/Library/PrivilegedHelperTools/proxy_helper"},
    {"LEGACY_REVERSE_DNS_HELPER_PATTERN", "/Library/PrivilegedHelperTools/com.vornpelto.vornhelper"},
}};

// For whole paths only: labels must bypass it, since they are names within launchd and not places
// in the file system.
std::string placed(const char *macPath, ScriptProfile profile)
{
    return profile == ScriptProfile::mac ? std::string(macPath) : platform::macPath(macPath).string();
}

// The body refers to the header's variables only.
constexpr const char *kInstallBody = R"SH(
purge_daemon() {
    label="$1"
    plist="$2"
    if [ -n "$label" ]; then
        "$LAUNCHCTL" bootout "system/${label}" >/dev/null 2>&1 || true
        "$LAUNCHCTL" disable "system/${label}" >/dev/null 2>&1 || true
    fi
    if [ -n "$plist" ]; then
        "$LAUNCHCTL" bootout system "$plist" >/dev/null 2>&1 || true
        "$RM" -f "$plist"
    fi
}

# A process is found by its full program path: names longer than the kernel's
# limit never match an exact name, and a bare name could hit another program.
is_running() {
    "$PGREP" -f "$1" >/dev/null 2>&1
}

purge_legacy_reverse_dns_helper_process() {
    if ! is_running "$LEGACY_REVERSE_DNS_HELPER_PATTERN" && [ ! -x "$LEGACY_REVERSE_DNS_HELPER_BIN" ]; then
        return 0
    fi
    if [ -x "$LEGACY_REVERSE_DNS_HELPER_BIN" ]; then
        "$LEGACY_REVERSE_DNS_HELPER_BIN" uninstall >/dev/null 2>&1 || true
    fi
    "$PKILL" -TERM -f "$LEGACY_REVERSE_DNS_HELPER_PATTERN" >/dev/null 2>&1 || true
    tries=0
    while is_running "$LEGACY_REVERSE_DNS_HELPER_PATTERN" && [ "$tries" -lt 8 ]; do
        "$SLEEP" 1
        tries=$((tries + 1))
    done
    if is_running "$LEGACY_REVERSE_DNS_HELPER_PATTERN"; then
        "$PKILL" -9 -f "$LEGACY_REVERSE_DNS_HELPER_PATTERN" >/dev/null 2>&1 || true
    fi
    "$RM" -f "$LEGACY_REVERSE_DNS_HELPER_BIN"
}

# The markers folder is made and changed only as a real folder: a link at its
# path (or anything else that is not a folder) stops the install before anything
# is changed, so that nothing is made or changed through it.
if [ -L "$VORNAPP_SHARED_DIR" ] || { [ -e "$VORNAPP_SHARED_DIR" ] && [ ! -d "$VORNAPP_SHARED_DIR" ]; }; then
    echo "not installing: $VORNAPP_SHARED_DIR is not a real folder" >&2
    exit 1
fi

# Earlier releases.
purge_daemon "$DROSEN_HELPER_LABEL" "$DROSEN_HELPER_PLIST"
purge_daemon "$LEGACY_HELPER_LABEL" "$LEGACY_HELPER_PLIST"
purge_daemon "" "$LEGACY_DAEMON_PLIST"
if [ -x "$LEGACY_HELPER_BIN" ]; then
    "$LEGACY_HELPER_BIN" uninstall >/dev/null 2>&1 || true
fi
"$PKILL" -TERM -f "$LEGACY_HELPER_PATTERN" >/dev/null 2>&1 || true
"$RM" -f "$LEGACY_HELPER_BIN"
"$RM" -f "$LEGACY_MAIN_HELPER_BIN"
purge_legacy_reverse_dns_helper_process

# The installed helper. Its label is enabled again, so that a disabled
# override cannot keep the new job from loading.
if [ -x "$VORNHELPER_DST" ]; then
    "$VORNHELPER_DST" uninstall >/dev/null 2>&1 || true
fi
purge_daemon "$VORNHELPER_LABEL" "$VORNHELPER_PLIST"
"$LAUNCHCTL" enable "system/${VORNHELPER_LABEL}" >/dev/null 2>&1 || true
"$PKILL" -TERM -f "$VORNHELPER_PATTERN" >/dev/null 2>&1 || true
"$RM" -f "$VORNHELPER_DST" "$VORNHELPER_DST.update-old"

"$MKDIR" -p "$VORNHELPER_SUPPORT_DIR/logs" "$VORNHELPER_DST_DIR" "${VORNAPP_SHARED_DIR%/*}"
# The markers folder belongs to the recorded user (group staff, mode 755): only
# that user and root can put a name in it, so nobody else can plant a marker,
# take a marker's name first or link another file into it (a sticky folder
# stops renames and removals, not links). Every install starts it empty: a
# folder is made anew beside it, where only root can write, and takes its place;
# the one found there is moved into a folder only root can enter and removed
# without following any link in it. What an older folder held (names others put
# there, whatever files they name) is gone with it. A removal that another user
# keeps from ending (by filling a folder of theirs in it) leaves that behind
# under the private folder's name, never in the markers folder.
FRESH_SHARED_DIR="$VORNAPP_SHARED_DIR.new.$$"
OLD_SHARED_DIR="$VORNAPP_SHARED_DIR.old.$$"
"$RM" -rf "$FRESH_SHARED_DIR" "$OLD_SHARED_DIR"
"$MKDIR" -m 700 "$FRESH_SHARED_DIR"
"$CHOWN" "$VORNAPP_USER:staff" "$FRESH_SHARED_DIR"
"$CHMOD" 755 "$FRESH_SHARED_DIR"
if [ -d "$VORNAPP_SHARED_DIR" ]; then
    "$MKDIR" -m 700 "$OLD_SHARED_DIR"
    "$MV" "$VORNAPP_SHARED_DIR" "$OLD_SHARED_DIR/"
fi
"$MV" "$FRESH_SHARED_DIR" "$VORNAPP_SHARED_DIR"
"$RM" -rf "$OLD_SHARED_DIR" >/dev/null 2>&1 || true
"$CHOWN" root:wheel "$VORNHELPER_SUPPORT_DIR" "$VORNHELPER_SUPPORT_DIR/logs" 2>/dev/null || true
"$CHMOD" 755 "$VORNHELPER_SUPPORT_DIR" "$VORNHELPER_SUPPORT_DIR/logs"

# The application that the helper trusts: recorded where only root can write.
"$RM" -f "$VORNHELPER_APP_RECORD"
(umask 022 && printf '%s' "$VORNAPP_RECORD" >"$VORNHELPER_APP_RECORD")
"$CHOWN" root:wheel "$VORNHELPER_APP_RECORD" 2>/dev/null || true
"$CHMOD" 644 "$VORNHELPER_APP_RECORD"

"$INSTALL" -m 755 -o root -g wheel "$HELPER_SRC" "$VORNHELPER_DST"
"$VORNHELPER_DST" install
)SH";

// Enables, loads (an already loaded job is no failure) and starts the job.
constexpr const char *kStartBody = R"SH(
"$LAUNCHCTL" enable "system/${VORNHELPER_LABEL}"
"$LAUNCHCTL" bootstrap system "$VORNHELPER_PLIST" >/dev/null 2>&1 || true
"$LAUNCHCTL" kickstart "system/${VORNHELPER_LABEL}"
)SH";

// Empty unless a test has set it; tunModeCanRunHere asks the platform in that case.
std::function<bool()> &tunModeCheck()
{
    static std::function<bool()> check;
    return check;
}

// Only the backslash and the double quote have a meaning inside an AppleScript string, so line
// breaks of the script pass through unchanged. One pass over the text keeps added backslashes from
// being escaped again: a\"b becomes a\\\"b.
std::string escapeForAppleScript(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

// Puts a backslash before each special character, the backslash itself included:
// com.vornpelto.vornhelper becomes com\.vornpelto\.vornhelper, where a bare dot would match any
// character.
std::string HelperServiceManager::literalPattern(const std::string &text)
{
    std::string pattern;
    for (const char c : text) {
        // The characters that are special outside brackets; "]" and "}" are not.
        if (std::string_view("\\.[()*+?{|^$").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

platform::InstalledApp HelperServiceManager::installingApp()
{
    // The running program as the kernel names it, which is how the helper sees
    // the listener: the bundle's executable, or a program that runs outside one.
    std::error_code error;
    // The error_code form does not throw; when the link cannot be read, the bundle's executable
    // path is used in its place.
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    return {error ? platform::Bundle::main().executablePath().string() : executable.string(), ::getuid()};
}

// Writes every table row and process pattern as an assignment, then appends the body. It only
// builds text and runs nothing, so a test can compare the result for either profile.
std::string HelperServiceManager::installScript(const std::string &helperSource, ScriptProfile profile,
                                                const platform::InstalledApp &app)
{
    // From here on, a failing command without a guard ends the script with a nonzero status, which
    // runBashWithAdminPassword turns into false. Steps done by then are not undone, so a second
    // run has to cope with a half-changed system.
    std::string script = "set -e\n";
    for (const auto &entry : kInstallTable) {
        // The rows replaced below are marked as no path, so their empty placeholders never go
        // through the path mapping.
        std::string value = entry.isPath ? placed(entry.value, profile) : std::string(entry.value);
        // Used exactly as the caller gives it, in both profiles; it is not placed under the
        // simulated root here.
        if (std::string_view(entry.variable) == "HELPER_SRC")
            value = helperSource;
        // The text that readInstalledApp is later expected to read back in recordNamesThisApp.
        if (std::string_view(entry.variable) == "VORNAPP_RECORD")
            value = platform::installedAppRecordText(app);
        if (std::string_view(entry.variable) == "VORNAPP_USER")
            value = std::to_string(app.user.value_or(0)); // no user: the folder stays root's
        // The order of the rows does not matter, because a quoted value cannot refer to another
        // variable. Quoting also keeps a path with a space, such as /Library/Application
        // Support/vornapp, in one piece.
        script += std::string(entry.variable) + "=" + platform::shellQuote(value) + "\n";
    }
    // pgrep and pkill compare these with whole command lines. The "^" skips commands that merely
    // mention the path further on, and "( |$)" demands that the program's name ends there:
    // ^/Library/PrivilegedHelperTools/vornhelper( |$) matches the helper with or without
    // arguments, but not vornhelper.update-old.
    for (const auto &[variable, program] : kProcessPatterns)
        script += std::string(variable) + "=" +
                  platform::shellQuote("^" + literalPattern(placed(program, profile)) + "( |$)") + "\n";
    // The header has to come first, because the body reads its variables as it runs. The body's
    // last command is the new helper's own install step, so that step's status becomes the
    // script's. When it ends the reverse-DNS helper, it looks again up to 8 times, 1 s apart,
    // before it sends signal 9.
    return script + kInstallBody;
}

// Needs just three variables and uses the install header's names for them. In its body a failed
// bootstrap is ignored, while a failed enable or kickstart ends the script with a nonzero status.
std::string HelperServiceManager::startScript(ScriptProfile profile)
{
    std::string script = "set -e\n";
    script += "LAUNCHCTL=" + platform::shellQuote(placed(kLaunchctlPath, profile)) + "\n";
    script += "VORNHELPER_LABEL=" + platform::shellQuote(kHelperLabel) + "\n";
    script += "VORNHELPER_PLIST=" + platform::shellQuote(placed(kHelperJobFilePath, profile)) + "\n";
    return script + kStartBody;
}

// Two layers of quoting meet here: the values were already quoted for the shell when the script
// was built, and the whole script is now escaped for AppleScript. The order matters, since
// AppleScript undoes its layer first and hands the shell the script as built.
std::string HelperServiceManager::appleScriptSource(const std::string &script, const std::string &prompt)
{
    return "do shell script \"" + escapeForAppleScript(script) + "\" with administrator privileges with prompt \"" +
           escapeForAppleScript(prompt) + "\"";
}

// A failed start, a nonzero status and a failed check all give false; only the log tells the first
// two apart.
bool HelperServiceManager::runBashWithAdminPassword(const std::string &script, const std::string &prompt,
                                                    const std::function<bool()> &verify)
{
    platform::ProcessResult result;
    try {
        // Only std::system_error is caught, so any other exception reaches the caller.
        result = platform::runProcess(platform::macPath(kAdministratorRunnerPath).string(),
                                      {"-e", appleScriptSource(script, prompt)});
    } catch (const std::system_error &error) {
        platform::debugLog(std::string("[HelperService] osascript could not start: ") + error.what());
        return false;
    }
    // A prompt that the user cancels also ends osascript with a nonzero status, so it lands here
    // like a failed script.
    if (!result.succeeded()) {
        platform::debugLog("[HelperService] administrator script ended with status " +
                           std::to_string(result.exitStatus));
        return false;
    }
    // Asked only after a status of 0; with an empty function the status alone decides.
    return verify ? verify() : true;
}

bool HelperServiceManager::runInstallWithAdminPassword()
{
    // Looked up before the prompt, so nobody is asked for a password when there is nothing to
    // install.
    const auto source = platform::Bundle::main().pathForResource(kHelperResourceName);
    if (!source) {
        platform::debugLog("[HelperService] the bundle has no helper program");
        return false;
    }
    // The application is determined here, in the user's own process; inside the script the user
    // would be root. The script deletes the old job file before it runs the new helper's install
    // step, so a job file found after a status of 0 is not a leftover from an earlier install.
    return runBashWithAdminPassword(installScript(source->string(), ScriptProfile::simulated, installingApp()),
                                    kInstallPrompt, jobFileExists);
}

bool HelperServiceManager::runStartWithAdminPassword()
{
    // The state is asked once, straight after the script ends, with no waiting: a job that launchd
    // does not yet report as running gives false.
    return runBashWithAdminPassword(startScript(ScriptProfile::simulated), kStartPrompt, isRunning);
}

// Judges by the text of the report and not by launchctl's exit status: for a job that is not
// loaded, the text is simply not found.
bool HelperServiceManager::isRunning()
{
    try {
        const auto result = platform::runProcess(platform::macPath(kLaunchctlPath).string(),
                                                 {"print", std::string("system/") + kHelperLabel});
        // Output that is not valid UTF-8 counts as not running and is not searched.
        return platform::isValidUtf8(result.output) && result.output.find("state = running") != std::string::npos;
    } catch (const std::system_error &) {
        // When launchctl cannot be started, the state is unknown and is reported as not running.
        return false;
    }
}

bool HelperServiceManager::recordNamesThisApp()
{
    const auto recorded = platform::readInstalledApp(platform::macPath(platform::kInstalledAppRecord));
    // Both the executable and the user have to match, so the same program run by a second user of
    // the machine is not the one recorded.
    return recorded && *recorded == installingApp();
}

bool HelperServiceManager::markerFolderIsThisUsers()
{
    struct stat info {};
    // lstat looks at the path itself, so a link to a proper folder fails the S_ISDIR test, and a
    // missing folder fails at the first step. The mask then rejects write access for group or
    // others: mode 755 leaves 0 and passes, 775 leaves the group's write bit and fails.
    return ::lstat(platform::macPath(kSharedMarkerDirectory).c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool HelperServiceManager::tunModeCanRunHere()
{
    // A check set by a test decides alone, and the platform is then not asked.
    if (const auto &check = tunModeCheck())
        return check();
    // The platform call answers the opposite question, whether to refuse, hence the negation.
    return !platform::refuseHostNetworkNamespace();
}

void HelperServiceManager::setTunModeCheckForTesting(std::function<bool()> check)
{
    // Stays in force for the rest of the process until it is replaced, so a test has to pass an
    // empty function when it is done.
    tunModeCheck() = std::move(check);
}

bool HelperServiceManager::jobFileExists()
{
    std::error_code error;
    // The error_code form turns a failed lookup, such as a folder that cannot be entered, into
    // false instead of an exception. True says only that the file is there, not that the job is
    // loaded or running.
    return fs::exists(platform::macPath(kHelperJobFilePath), error);
}

} // namespace vorn::host
