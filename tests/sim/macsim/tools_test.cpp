// osascript, scutil and the install tools of the simulated Mac.
#include "macsim/osascript.h"
#include "macsim/processes.h"
#include "macsim/scutil.h"
#include "platform/text_forms.h"
#include "tests/support/sim_mac.h"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// What the host does to put a text into an AppleScript string.
std::string appleScriptEscaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Script and prompt are escaped separately because each sits in its own quoted string; a bare
// quote in either would end that string early and change the form of the whole source.
std::string adminSource(const std::string &script, const std::string &prompt)
{
    return "do shell script \"" + appleScriptEscaped(script) + "\" with administrator privileges with prompt \"" +
           appleScriptEscaped(prompt) + "\"";
}

TEST_F(SimMacTest, OsascriptRunsTheScriptWithExactlyItsArguments)
{
    const auto out = sim->path("/private/tmp/args.txt");
    // Each argument stresses one quoting rule: the shell must keep "two words" whole, join
    // 'it'\''s' into it's, turn dq\"x into dq"x and leave $HOME unexpanded. One bracketed line is
    // printed per argument, so a wrongly split word would show up as an extra line.
    const std::string script = "for a in \"two words\" 'it'\\''s' \"dq\\\"x\" 'back\\slash' '$HOME'; do "
                               "printf '[%s]\\n' \"$a\"; done > " +
                               vorn::platform::shellQuote(out.string());
    // The prompt mixes non-ASCII text with a quote and a backslash, so the unescaping is tested on
    // the second string as well as on the script.
    const std::string prompt = "沃恩加速器需要安装 TUN 服务 \"now\" \\ ok";
    const auto result = sim->run("/usr/bin/osascript", {"-e", adminSource(script, prompt)});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(readFile(out), "[two words]\n[it's]\n[dq\"x]\n[back\\slash]\n[$HOME]\n");

    // The journal entry holds the prompt first, then the script, both with the AppleScript escapes
    // already undone. That is why they are compared with the plain strings and not with the source
    // passed to -e.
    const auto prompts = sim->journal("osascript.prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].argv, (std::vector<std::string>{prompt, script}));
}

TEST_F(SimMacTest, OsascriptMirrorsTheScriptStatus)
{
    // The script's stderr text and its status both come back: "failing" appears in the error
    // message, 3 appears in parentheses and is also the exit status of osascript itself.
    const auto result = sim->run("/usr/bin/osascript", {"-e", adminSource("echo failing >&2; exit 3", "p")});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_NE(result.output.find("execution error: failing (3)"), std::string::npos) << result.output;
}

TEST_F(SimMacTest, OsascriptRefusesEveryOtherFormAndEscape)
{
    // Apart from the dialog case, each source below carries this touch command, so a missing
    // marker file shows that no refused script ran.
    const auto marker = sim->path("/private/tmp/ran");
    const std::string touch = "touch " + vorn::platform::shellQuote(marker.string());
    // In order: the escapes \n and \t, a missing prompt, missing privileges, text after the
    // prompt, bare quotes inside the script, a prompt whose last quote is escaped and so never
    // closes, a prompt ending in a lone backslash, another command, a source without -e, and a
    // second -e.
    const std::vector<std::vector<std::string>> refused = {
        {"-e", "do shell script \"" + touch + "\\n\" with administrator privileges with prompt \"p\""},
        {"-e", "do shell script \"" + touch + "\\t\" with administrator privileges with prompt \"p\""},
        {"-e", "do shell script \"" + touch + "\" with administrator privileges"},
        {"-e", "do shell script \"" + touch + "\" with prompt \"p\""},
        {"-e", "do shell script \"" + touch + "\" with administrator privileges with prompt \"p\" & \"q\""},
        {"-e", "do shell script \"" + touch + " \"x\" \" with administrator privileges with prompt \"p\""},
        {"-e", "do shell script \"" + touch + "\" with administrator privileges with prompt \"p\\\""},
        {"-e", "do shell script \"" + touch + "\" with administrator privileges with prompt \"p\\"},
        {"-e", "display dialog \"hello\""},
        {adminSource(touch, "p")},
        {"-e", adminSource(touch, "p"), "-e", "beep"},
    };
    for (const auto &args : refused) {
        const auto result = sim->run("/usr/bin/osascript", args);
        EXPECT_EQ(result.exitStatus, 1) << args.back();
    }
    EXPECT_FALSE(fs::exists(marker));
    // An empty journal shows that the refusal comes before any prompt, unlike a cancelled prompt,
    // which is recorded.
    EXPECT_TRUE(sim->journal("osascript.prompt").empty());
}

TEST_F(SimMacTest, OsascriptCancelAndFailAnswerAsOnAMac)
{
    const auto marker = sim->path("/private/tmp/ran");
    const std::string source =
        adminSource("touch " + vorn::platform::shellQuote(marker.string()), "沃恩加速器需要启动 TUN 服务");
    // The answer has to be set before the run it applies to. Cancel and fail both exit with 1, so
    // the text with -128 is what identifies the cancel.
    sim->setPromptAnswer("cancel");
    const auto cancelled = sim->run("/usr/bin/osascript", {"-e", source});
    EXPECT_EQ(cancelled.exitStatus, 1);
    EXPECT_NE(cancelled.output.find("execution error: User canceled. (-128)"), std::string::npos);
    sim->setPromptAnswer("fail");
    EXPECT_EQ(sim->run("/usr/bin/osascript", {"-e", source}).exitStatus, 1);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(sim->journal("osascript.prompt").size(), 2u) << "the prompt was shown both times";
}

TEST(OsascriptSource, ParsesOnlyTheAdministratorForm)
{
    // In the raw string the script reads echo \"a\\b\" and decodes to echo "a\b". The escapes are
    // undone once, by the parser, before any shell sees the text.
    const auto parsed = macsim::parseAdminShellScript(
        R"(do shell script "echo \"a\\b\"" with administrator privileges with prompt "x \"y\"")");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->script, R"(echo "a\b")");
    EXPECT_EQ(parsed->prompt, R"(x "y")");
    // A single blank after the closing quote is enough to be rejected, since the form must match
    // up to the last character.
    EXPECT_FALSE(
        macsim::parseAdminShellScript(R"(do shell script "a" with administrator privileges with prompt "b" )"));
}

// Starts a sleep directly from the test, so the simulation has no part in it. The caller must
// check for a result above zero, as a failed fork returns -1, and must kill and reap the child.
pid_t startOwnChild()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
        // Reached only if execl fails. Using _exit keeps the forked copy from running the test
        // program's exit handlers or flushing its buffered output a second time.
        _exit(127);
    }
    return pid;
}

TEST_F(SimMacTest, PgrepAndPkillSeeOnlyTheSimulationsProcesses)
{
    // This child is started first so that a process named sleep really exists on the host when
    // pgrep reports no match with status 1.
    const pid_t own = startOwnChild();
    ASSERT_GT(own, 0);
    EXPECT_EQ(sim->run("/usr/bin/pgrep", {"-x", "sleep"}).exitStatus, 1);

    // The spawn command prints the pid of the new process, which std::stol reads. The status is
    // asserted first because stol throws on text without a number.
    const auto spawned = platform::runProcess(simToolProgram().string(), {"spawn", "--", "/bin/sleep", "1000"});
    ASSERT_EQ(spawned.exitStatus, 0) << spawned.output;
    const long simPid = std::stol(spawned.output);
    const auto found = sim->run("/usr/bin/pgrep", {"-x", "sleep"});
    EXPECT_EQ(found.exitStatus, 0);
    // The whole output is compared: if the test's own sleep were listed too, there would be a
    // second line.
    EXPECT_EQ(found.output, std::to_string(simPid) + "\n");
    // With -x the full name must match, so "slee" finds nothing; without it a part of the name is
    // enough.
    EXPECT_EQ(sim->run("/usr/bin/pgrep", {"-x", "slee"}).exitStatus, 1);
    EXPECT_EQ(sim->run("/usr/bin/pgrep", {"slee"}).exitStatus, 0);

    EXPECT_EQ(sim->run("/usr/bin/pkill", {"-TERM", "-x", "sleep"}).exitStatus, 0);
    // A signal is sent without waiting for the process to end, so its disappearance is polled for
    // at most 200 times 5 ms, about one second.
    for (int i = 0; i < 200 && macsim::processStartTime(simPid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(macsim::processStartTime(simPid));
    EXPECT_EQ(sim->run("/usr/bin/pkill", {"-9", "-x", "sleep"}).exitStatus, 1);

    // This check has to come before the kill below. The waitpid afterwards reaps the child so that
    // no zombie is left behind.
    EXPECT_TRUE(macsim::processStartTime(own)) << "the machine's own process is untouched";
    kill(own, SIGKILL);
    waitpid(own, nullptr, 0);
}

TEST_F(SimMacTest, InstallAndChownStayInsideTheRoot)
{
    TempDir bundle("vorn-bundle");
    std::ofstream(bundle / "vornhelper") << "#!/bin/sh\n";
    // The source is a host path in the bundle folder, while the target is a Mac path that must end
    // up under the root.
    const auto result =
        sim->run("/usr/bin/install", {"-m", "755", "-o", "root", "-g", "wheel", (bundle / "vornhelper").string(),
                                      "/Library/PrivilegedHelperTools/vornhelper"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const auto installed = sim->path("/Library/PrivilegedHelperTools/vornhelper");
    ASSERT_TRUE(fs::exists(installed));
    // The mask keeps just the nine read, write and execute bits, so other mode bits can't upset
    // the comparison.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));

    EXPECT_EQ(sim->run("/usr/sbin/chown", {"root:wheel", "/Library/PrivilegedHelperTools/vornhelper"}).exitStatus, 0);
    // chown also accepts the host path of a file that already lies in the root. The journal count
    // of 3 below includes the failed call for the missing file.
    EXPECT_EQ(sim->run("/usr/sbin/chown", {"root:staff", installed.string()}).exitStatus, 0);
    const auto missing = sim->run("/usr/sbin/chown", {"root:wheel", "/Library/vornhelper"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(sim->journal("chown").size(), 3u);
}

TEST_F(SimMacTest, ScutilKeepsTheDynamicStoreAndReportsTheResolver)
{
    const std::string id = "vornapp-helper-utun5";
    // The * makes the value a list, which is why Addresses is read back as an array and
    // InterfaceName as a plain string. Both set commands store the same dictionary, built since
    // d.init.
    const std::string script = "d.init\nd.add Addresses * 198.18.0.1\nd.add DestAddresses * 198.18.0.2\n"
                               "d.add InterfaceName utun5\nset State:/Network/Service/" +
                               id + "/IPv4\nset Setup:/Network/Service/" + id + "/IPv4\nquit\n";
    platform::ProcessOptions options;
    options.input = script;
    ASSERT_EQ(sim->run("/usr/sbin/scutil", {}, options).exitStatus, 0);
    const auto store = macsim::readDynamicStore(sim->root());
    const auto key = "State:/Network/Service/" + id + "/IPv4";
    ASSERT_TRUE(store.contains(key));
    EXPECT_EQ(store[key]["Addresses"], platform::Json::array({"198.18.0.1"}));
    EXPECT_EQ(store[key]["InterfaceName"], "utun5");

    // Removing a key that was never set must not fail the session. The store is empty afterwards
    // only if both the State and the Setup key are gone.
    options.input = "remove " + key + "\nremove Setup:/Network/Service/" + id + "/IPv4\nremove missing\nquit\n";
    ASSERT_EQ(sim->run("/usr/sbin/scutil", {}, options).exitStatus, 0);
    EXPECT_TRUE(macsim::readDynamicStore(sim->root()).empty());

    // The line about AAAA records is looked for before and after the resolver switch, so its
    // absence in the second report is due to the switch.
    EXPECT_NE(sim->run("/usr/sbin/scutil", {"--dns"}).output.find("Request AAAA records"), std::string::npos);
    ASSERT_EQ(platform::runProcess(simToolProgram().string(), {"resolver", "aaaa", "off"}).exitStatus, 0);
    EXPECT_EQ(sim->run("/usr/sbin/scutil", {"--dns"}).output.find("Request AAAA records"), std::string::npos);
}

// `vorn-sim check` finds a root that lacks a part or was laid out by another
// build's program (a copy of a demo folder), and a fresh init completes it.
TEST_F(SimMacTest, CheckNamesWhatAnIncompleteOrForeignRootLacks)
{
    // Each call runs the program again on the current state of the root. The first one proves that
    // a fresh root passes, so later complaints come from the damage done below.
    auto check = [&] { return platform::runProcess(simToolProgram().string(), {"check", sim->root().string()}); };
    ASSERT_EQ(check().exitStatus, 0) << check().output;

    fs::remove(sim->path("/usr/bin/osascript"));
    // The old entry must go first, since create_symlink fails on an existing path. The new link
    // leads to a program that doesn't exist, which stands for a root laid out by another build.
    fs::remove(sim->path("/sbin/route"));
    fs::create_symlink("/nonexistent/build/bin/vorn-sim", sim->path("/sbin/route"));
    fs::remove(sim->path("/bin/rm"));
    fs::remove(sim->path("/Library/Preferences/SystemConfiguration/preferences.plist"));
    const auto broken = check();
    EXPECT_EQ(broken.exitStatus, 1);
    // The newline in the searched text pins the end of the path, so /bin/rm wouldn't be matched by
    // a longer name such as /bin/rmdir.
    for (const char *part :
         {"/usr/bin/osascript", "/sbin/route", "/bin/rm", "/Library/Preferences/SystemConfiguration/preferences.plist"})
        EXPECT_NE(broken.output.find(std::string("missing or stale: ") + part + "\n"), std::string::npos) << part;
    EXPECT_EQ(broken.output.find("/usr/sbin/networksetup"), std::string::npos) << broken.output;

    // The init runs on the damaged root itself, without clearing it first, and must restore the
    // removed parts as well as the stale link.
    ASSERT_EQ(platform::runProcess(simToolProgram().string(), {"init", sim->root().string()}).exitStatus, 0);
    EXPECT_EQ(check().exitStatus, 0) << check().output;
    EXPECT_EQ(platform::runProcess(simToolProgram().string(), {"check", (sim->root() / "absent").string()}).exitStatus,
              1);
}

// The machine's own Mac-named places stay as they were while the simulation runs.
TEST(SimMacMachine, NothingOutsideTheRootIsTouched)
{
    const std::vector<fs::path> watched = {"/Library",
                                           "/usr/sbin/networksetup",
                                           "/bin/launchctl",
                                           "/var/log/com.vornpelto.vornhelper.out.log",
                                           "/var/log/com.vornpelto.vornhelper.err.log",
                                           "/usr/bin/osascript"};
    // Records for each path whether it exists and when it was last written, so both a new file and
    // a changed one make the snapshots differ. The error_code overloads avoid exceptions, and a
    // missing path gets a default time to stay comparable.
    auto snapshot = [&] {
        std::vector<std::pair<bool, fs::file_time_type>> state;
        for (const auto &path : watched) {
            std::error_code error;
            const bool exists = fs::exists(path, error);
            state.emplace_back(exists, exists ? fs::last_write_time(path, error) : fs::file_time_type());
        }
        return state;
    };
    const auto before = snapshot();
    {
        // The simulation lives in its own block, so its teardown has also finished before the
        // second snapshot is taken.
        SimMac sim;
        ASSERT_EQ(sim.networksetup({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7897"}).exitStatus, 0);
        // The job names its log by the Mac path. Loading it must create that log under the root,
        // as checked below, and not at the same path on the host.
        std::ofstream(sim.path("/Library/LaunchDaemons/x.plist"))
            << "<plist><dict><key>Label</key><string>x</string><key>ProgramArguments</key><array>"
               "<string>/bin/sleep</string><string>1000</string></array><key>RunAtLoad</key><true/>"
               "<key>StandardOutPath</key><string>/var/log/com.vornpelto.vornhelper.out.log</string>"
               "</dict></plist>";
        ASSERT_EQ(sim.launchctl({"load", "/Library/LaunchDaemons/x.plist"}).exitStatus, 0);
        EXPECT_TRUE(fs::exists(sim.path("/var/log/com.vornpelto.vornhelper.out.log")));
        ASSERT_EQ(sim.run("/usr/sbin/chown", {"root:wheel", "/Library/LaunchDaemons/x.plist"}).exitStatus, 0);
    }
    EXPECT_EQ(snapshot(), before);
    // Stricter than the snapshot comparison: it also fails if the machine had this log before the
    // test began.
    EXPECT_FALSE(fs::exists("/var/log/com.vornpelto.vornhelper.out.log"));
}

} // namespace
} // namespace vorn::test
