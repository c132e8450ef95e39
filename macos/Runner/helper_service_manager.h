// Installs, starts and checks the privileged helper `vornhelper`, the root
// launchd job "com.vornpelto.vornhelper", through administrator-privileged
// shell scripts run by /usr/bin/osascript and launchd's report from
// /bin/launchctl. It keeps no state: every check asks the file system and
// launchd afresh.
//
// The install script is POSIX sh built from one table of tools and paths with
// two profiles: the Mac's literal paths, and the same paths placed under the
// simulated root (the form the program runs; without a simulated root both are
// the same). Every value of the table reaches the script once, single-quoted in
// its header; the body refers to the variables only, always double-quoted, and
// every step whose failure is to be ignored ends in "|| true" so that "set -e"
// never stops on it.
#pragma once

#include "platform/installed_app.h"

#include <functional>
#include <string>

namespace vorn::host {

inline constexpr const char *kHelperLabel = "com.vornpelto.vornhelper";
inline constexpr const char *kHelperInstalledPath = "/Library/PrivilegedHelperTools/vornhelper";
inline constexpr const char *kHelperJobFilePath = "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist";
inline constexpr const char *kHelperSupportDirectory = "/Library/vornhelper";
inline constexpr const char *kSharedMarkerDirectory = "/Library/Application Support/vornapp";
inline constexpr const char *kHelperResourceName = "vornhelper";
inline constexpr const char *kAdministratorRunnerPath = "/usr/bin/osascript";
inline constexpr const char *kLaunchctlPath = "/bin/launchctl";
inline constexpr const char *kInstallPrompt = "沃恩加速器需要安装 TUN 服务";
inline constexpr const char *kStartPrompt = "沃恩加速器需要启动 TUN 服务";

// Which paths a script names.
enum class ScriptProfile {
    mac,       // the Mac's literal paths
    simulated, // each path through platform::macPath (the simulated root, when one is set)
};

class HelperServiceManager {
public:
    // Runs the script as root under the administrator prompt; true when
    // osascript ended with status 0 and the verification then holds.
    static bool runBashWithAdminPassword(const std::string &script, const std::string &prompt,
                                         const std::function<bool()> &verify);
    // Installs the helper from the bundle resource "vornhelper"; false without
    // the resource (and no prompt), else whether the job file exists afterwards.
    static bool runInstallWithAdminPassword();
    // Starts the installed job; whether launchd then reports it running.
    static bool runStartWithAdminPassword();
    // "state = running" in the output of `launchctl print system/<label>`.
    static bool isRunning();
    static bool jobFileExists();
    // Whether the helper's record (written by the install script) names this
    // program and its user; a missing or unusable record names nobody. A helper
    // installed by another program (a bundle moved or renamed since, another
    // installation) does not serve this one.
    static bool recordNamesThisApp();
    // Whether the shared markers folder is this program's user's own: a real
    // folder of that user's that nobody else can write, as the install script
    // makes it. In another one (an older release's, which every staff user could
    // write) the helper and this program count no marker, so the install step
    // is due again.
    static bool markerFolderIsThisUsers();
    // Whether the helper's TUN mode can run where this program runs: the helper
    // runs in this program's network namespace and changes routes and devices
    // only in one other than the machine's own (platform/netns_guard.h).
    static bool tunModeCanRunHere();
    // Replaces the check above (an empty function restores it). For tests.
    static void setTunModeCheckForTesting(std::function<bool()> check);

    // The application that installs: its running executable (as the kernel
    // names it) and the user who runs it; the helper trusts only this one.
    static platform::InstalledApp installingApp();

    // The scripts and the AppleScript source, for the runner and for tests. The
    // install script records app for the helper, in its root-owned support folder,
    // and gives the shared markers folder to app's user (group staff, mode 755);
    // a link or other non-folder at that folder's path stops it before any change.
    static std::string installScript(const std::string &helperSource, ScriptProfile profile,
                                     const platform::InstalledApp &app);
    static std::string startScript(ScriptProfile profile);
    static std::string appleScriptSource(const std::string &script, const std::string &prompt);
    // An extended regular expression matching the text literally.
    static std::string literalPattern(const std::string &text);
};

} // namespace vorn::host
