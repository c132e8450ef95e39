// The tunnel channel's answers over fakes ("updateState" and its port rules,
// "ensureHelperService" never failing), and the helper installer's texts: the
// install and start scripts of the Mac's profile, checked as sh reads them,
// and the AppleScript source that carries a script and a prompt unchanged.
#include "macos/Runner/helper_service_manager.h"
#include "macos/Runner/vpn_tunnel_channel.h"
#include "macsim/osascript.h"
#include "platform/channels/binary_messenger.h"
#include "platform/dispatch/main_queue.h"
#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

using namespace vorn::host;
using vorn::platform::EncodableList;
using vorn::platform::EncodableValue;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;

namespace {

class VpnTunnelTest : public ::testing::Test {
protected:
    VpnTunnelTest()
    {
        VpnTunnelEnvironment environment;
        environment.ensureHelperService = [this] {
            ++ensureCalls;
            onMainThread = queue->isCurrent();
            if (ensureThrows)
                throw std::runtime_error("osascript vanished");
            return helperReady;
        };
        environment.enableSystemProxy = [this](const std::string &host, int32_t port) {
            std::lock_guard lock(mutex);
            proxyCalls.push_back("enable " + host + ":" + std::to_string(port));
            if (failure)
                throw std::runtime_error(*failure);
        };
        environment.disableSystemProxy = [this] {
            std::lock_guard lock(mutex);
            proxyCalls.push_back("disable");
            if (failure)
                throw std::runtime_error(*failure);
        };
        VpnTunnelChannel::resetForTesting(std::make_shared<VpnTunnelHandler>(environment));
        VpnTunnelChannel::registerWith(vorn::platform::hostMessenger());
    }
    ~VpnTunnelTest() override { VpnTunnelChannel::resetForTesting(); }

    MethodResponse call(const std::string &method, EncodableValue arguments = {})
    {
        std::optional<MethodResponse> answer;
        const vorn::platform::MethodChannel ui(kVpnTunnelChannelName, vorn::platform::uiMessenger());
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(queue->runUntil([&] { return answer.has_value(); }));
        return answer.value_or(MethodResponse::ofNotImplemented());
    }

    std::vector<std::string> takeProxyCalls()
    {
        std::lock_guard lock(mutex);
        return std::exchange(proxyCalls, {});
    }

    vorn::platform::ScopedManualMainQueue queue;
    std::mutex mutex;
    std::vector<std::string> proxyCalls;
    std::optional<std::string> failure;
    int ensureCalls = 0;
    bool helperReady = true;
    bool ensureThrows = false;
    bool onMainThread = false;
};

TEST_F(VpnTunnelTest, UpdateStatePortRules)
{
    const struct {
        EncodableValue port;
        int32_t expected;
    } cases[] = {
        {EncodableValue(), 7897}, // absent (null member is ignored below)
        {EncodableValue(0), 7897},
        {EncodableValue(-5), 7897},
        {EncodableValue(int64_t{-1}), 7897},
        {EncodableValue(8080), 8080},
        {EncodableValue(int64_t{9090}), 9090},
        {EncodableValue(7000.9), 7000}, // a number object's integer value
        {EncodableValue(-2.0), 7897},
        {EncodableValue(0.5), 7897},
        {EncodableValue(1e300), 7897},
        {EncodableValue("8080"), 7897},
        {EncodableValue(true), 7897}, // a bool is never a number
        {EncodableValue(int64_t{1} << 40), 7897},
        {EncodableValue(65535), 65535},
        {EncodableValue(65536), 7897}, // no TCP port: the same limit as "enable"
        {EncodableValue(INT32_MAX), 7897},
        {EncodableValue(65535.5), 65535},
        {EncodableValue(70000.0), 7897},
    };
    for (const auto &c : cases) {
        auto arguments = stringMap({{"connected", true}, {"wintunEnabled", false}, {"mode", "rule"}});
        if (!c.port.isNull())
            arguments[EncodableValue("port")] = c.port;
        const auto answer = call("updateState", arguments);
        ASSERT_TRUE(answer.isSuccess()) << toDebugString(c.port);
        EXPECT_TRUE(answer.value().isNull());
        EXPECT_EQ(takeProxyCalls(), (std::vector<std::string>{"enable 127.0.0.1:" + std::to_string(c.expected)}))
            << toDebugString(c.port);
    }
}

TEST_F(VpnTunnelTest, UpdateStateDisablesUnlessConnectedIsTrueAndReportsFailures)
{
    for (const EncodableValue &connected : {EncodableValue(false), EncodableValue("true"), EncodableValue(1)}) {
        EXPECT_TRUE(call("updateState", stringMap({{"connected", connected}, {"port", 7000}})).isSuccess());
        EXPECT_EQ(takeProxyCalls(), (std::vector<std::string>{"disable"}));
    }
    EXPECT_TRUE(call("updateState", stringMap({})).isSuccess());
    EXPECT_EQ(takeProxyCalls(), (std::vector<std::string>{"disable"}));

    failure = "设置系统代理失败，请检查网络权限";
    const auto failed = call("updateState", stringMap({{"connected", true}}));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error()->code(), "update_failed");
    EXPECT_EQ(failed.error()->message(), failure);
    EXPECT_TRUE(failed.error()->details().isNull());

    for (const EncodableValue &arguments : {EncodableValue(), EncodableValue(true), EncodableValue(EncodableList{})}) {
        const auto refused = call("updateState", arguments);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.error()->code(), "invalid_arguments");
        EXPECT_EQ(refused.error()->message(), std::string("connected、wintunEnabled、mode 不能为空"));
    }
    EXPECT_TRUE(takeProxyCalls().size() == 1u); // only the failed enable reached the manager
    EXPECT_TRUE(call("setWintunEnabled").isNotImplemented());
}

TEST_F(VpnTunnelTest, EnsureHelperServiceRunsOnTheMainQueueAndNeverFails)
{
    EXPECT_EQ(call("ensureHelperService").value(), EncodableValue(true));
    EXPECT_TRUE(onMainThread);
    helperReady = false;
    EXPECT_EQ(call("ensureHelperService").value(), EncodableValue(false));
    ensureThrows = true;
    const auto answer = call("ensureHelperService");
    ASSERT_TRUE(answer.isSuccess());
    EXPECT_EQ(answer.value(), EncodableValue(false));
    EXPECT_EQ(ensureCalls, 3);
}

// ---- the installer's texts -------------------------------------------------------

vorn::platform::ProcessResult runSh(const std::string &script)
{
    return vorn::platform::runProcess("/bin/sh", {"-c", script});
}

// Every '$' of the text stands inside double quotes (or is the start of "$((").
std::vector<std::string> unquotedExpansions(const std::string &body)
{
    std::vector<std::string> found;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        bool inDouble = false, inSingle = false;
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '#' && !inDouble && !inSingle && (i == 0 || line[i - 1] == ' '))
                break;
            if (c == '\'' && !inDouble)
                inSingle = !inSingle;
            else if (c == '"' && !inSingle)
                inDouble = !inDouble;
            else if (c == '$' && !inDouble && !inSingle && line.compare(i, 3, "$((") != 0)
                found.push_back(line);
        }
    }
    return found;
}

TEST(HelperInstallScript, MacProfileText)
{
    const std::string source = "/Applications/Vorn VPN \"it's\" \\.app/Contents/Resources/vornhelper";
    const vorn::platform::InstalledApp app{"/Applications/Vorn VPN \"it's\" \\.app/Contents/MacOS/vornapp\nuser=0",
                                           501};
    const auto script = HelperServiceManager::installScript(source, ScriptProfile::mac, app);
    ASSERT_TRUE(script.starts_with("set -e\n"));

    // The header as sh reads it: every value exactly, the source path included.
    const auto header = script.substr(0, script.find("\npurge_daemon()"));
    const auto values =
        runSh(header + "\nprintf '%s|' \"$HELPER_SRC\" \"$VORNHELPER_DST\" \"$VORNHELPER_PLIST\" "
                       "\"$VORNHELPER_SUPPORT_DIR\" \"$VORNAPP_SHARED_DIR\" \"$LEGACY_REVERSE_DNS_HELPER_BIN\" "
                       "\"$LEGACY_HELPER_BIN\" \"$LEGACY_DAEMON_PLIST\" \"$DROSEN_HELPER_PLIST\" "
                       "\"$LAUNCHCTL\" \"$INSTALL\" \"$VORNHELPER_PATTERN\" \"$VORNHELPER_APP_RECORD\" "
                       "\"$VORNAPP_RECORD\" \"$VORNAPP_USER\"");
    ASSERT_TRUE(values.succeeded()) << values.output;
    EXPECT_EQ(values.output, source +
                                 "|/Library/PrivilegedHelperTools/vornhelper|"
                                 "/Library/LaunchDaemons/com.vornpelto.vornhelper.plist|/Library/vornhelper|"
                                 "/Library/Application Support/vornapp|"
                                 "/Library/PrivilegedHelperTools/com.vornpelto.vornhelper|"
                                 "/Library/PrivilegedHelperTools/proxy_helper|/Library/LaunchDaemons/VornDaemon.plist|"
                                 "/Library/LaunchDaemons/com.drosen.helper.plist|/bin/launchctl|/usr/bin/install|"
                                 "^/Library/PrivilegedHelperTools/vornhelper( |$)|/Library/vornhelper/app.conf|"
                                 "user=501\nexecutable=" +
                                 app.executable + "\n|501|");
    // A line end in the path cannot change the recorded user: the first line of a key counts.
    const auto recorded = vorn::platform::parseInstalledAppRecord(vorn::platform::installedAppRecordText(app));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->user, 501u);

    // sh accepts the whole script; the body expands variables only inside double quotes.
    const auto syntax = vorn::platform::runProcess("/bin/sh", {"-n", "-c", script});
    EXPECT_TRUE(syntax.succeeded()) << syntax.output;
    const auto body = script.substr(header.size());
    EXPECT_EQ(unquotedExpansions(body), std::vector<std::string>{});
    // Every command by absolute path: no tool is named bare in the body.
    for (const char *tool :
         {"launchctl ", "rm ", "pgrep ", "pkill ", "sleep ", "mkdir ", "chown ", "chmod ", "mv ", "install "})
        EXPECT_EQ(std::regex_search(body, std::regex(std::string("(^|\\n)\\s*") + tool)), false) << tool;
    // Processes are matched by full program path, never by a bare name.
    EXPECT_FALSE(std::regex_search(body, std::regex("(PGREP|PKILL)\"[^\\n]* -x ")));
    EXPECT_NE(body.find("\"$PKILL\" -9 -f \"$LEGACY_REVERSE_DNS_HELPER_PATTERN\""), std::string::npos);

    // The steps in their order.
    const std::vector<std::string> steps = {
        "purge_daemon \"$DROSEN_HELPER_LABEL\" \"$DROSEN_HELPER_PLIST\"",
        "purge_daemon \"$LEGACY_HELPER_LABEL\" \"$LEGACY_HELPER_PLIST\"",
        "purge_daemon \"\" \"$LEGACY_DAEMON_PLIST\"",
        "\"$LEGACY_HELPER_BIN\" uninstall >/dev/null 2>&1 || true",
        "\"$PKILL\" -TERM -f \"$LEGACY_HELPER_PATTERN\" >/dev/null 2>&1 || true",
        "\"$RM\" -f \"$LEGACY_HELPER_BIN\"",
        "\"$RM\" -f \"$LEGACY_MAIN_HELPER_BIN\"",
        "\npurge_legacy_reverse_dns_helper_process\n",
        "\"$VORNHELPER_DST\" uninstall >/dev/null 2>&1 || true",
        "purge_daemon \"$VORNHELPER_LABEL\" \"$VORNHELPER_PLIST\"",
        "\"$LAUNCHCTL\" enable \"system/${VORNHELPER_LABEL}\" >/dev/null 2>&1 || true",
        "\"$PKILL\" -TERM -f \"$VORNHELPER_PATTERN\" >/dev/null 2>&1 || true",
        "\"$RM\" -f \"$VORNHELPER_DST\" \"$VORNHELPER_DST.update-old\"",
        "\"$MKDIR\" -p \"$VORNHELPER_SUPPORT_DIR/logs\" \"$VORNHELPER_DST_DIR\" \"${VORNAPP_SHARED_DIR%/*}\"",
        "\"$MKDIR\" -m 700 \"$FRESH_SHARED_DIR\"",
        "\"$CHOWN\" \"$VORNAPP_USER:staff\" \"$FRESH_SHARED_DIR\"",
        "\"$CHMOD\" 755 \"$FRESH_SHARED_DIR\"",
        "\"$MV\" \"$VORNAPP_SHARED_DIR\" \"$OLD_SHARED_DIR/\"",
        "\"$MV\" \"$FRESH_SHARED_DIR\" \"$VORNAPP_SHARED_DIR\"",
        "\"$RM\" -rf \"$OLD_SHARED_DIR\" >/dev/null 2>&1 || true",
        "\"$CHOWN\" root:wheel \"$VORNHELPER_SUPPORT_DIR\" \"$VORNHELPER_SUPPORT_DIR/logs\" 2>/dev/null || true",
        "\"$CHMOD\" 755 \"$VORNHELPER_SUPPORT_DIR\" \"$VORNHELPER_SUPPORT_DIR/logs\"",
        "\"$RM\" -f \"$VORNHELPER_APP_RECORD\"",
        "(umask 022 && printf '%s' \"$VORNAPP_RECORD\" >\"$VORNHELPER_APP_RECORD\")",
        "\"$CHMOD\" 644 \"$VORNHELPER_APP_RECORD\"",
        "\"$INSTALL\" -m 755 -o root -g wheel \"$HELPER_SRC\" \"$VORNHELPER_DST\"",
        "\"$VORNHELPER_DST\" install\n",
    };
    // Before anything is changed: a link or other non-folder at the markers folder's path stops it.
    const auto refusal = body.find("if [ -L \"$VORNAPP_SHARED_DIR\" ] || { [ -e \"$VORNAPP_SHARED_DIR\" ] && "
                                   "[ ! -d \"$VORNAPP_SHARED_DIR\" ]; }; then");
    EXPECT_LT(refusal, body.find("# Earlier releases."));
    size_t at = body.find("# Earlier releases.");
    for (const auto &step : steps) {
        const auto found = body.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found + step.size();
    }
    EXPECT_TRUE(body.ends_with("\"$VORNHELPER_DST\" install\n"));
}

TEST(HelperInstallScript, PatternsMatchOnlyTheFullProgramPath)
{
    const auto pattern =
        "^" + HelperServiceManager::literalPattern("/Library/Privileged Tools/com.vornpelto.x") + "( |$)";
    const std::regex expression(pattern, std::regex::extended);
    EXPECT_TRUE(std::regex_search("/Library/Privileged Tools/com.vornpelto.x daemon", expression));
    EXPECT_TRUE(std::regex_search("/Library/Privileged Tools/com.vornpelto.x", expression));
    EXPECT_FALSE(std::regex_search("/Library/Privileged Tools/comXvornpelto.x", expression));
    EXPECT_FALSE(std::regex_search("/Library/Privileged Tools/com.vornpelto.x.update-old", expression));
    EXPECT_FALSE(std::regex_search("/bin/sh -c /Library/Privileged Tools/com.vornpelto.x", expression));
    const auto odd = HelperServiceManager::literalPattern("a\\b[c](d)*+?{1}|^$.");
    EXPECT_TRUE(std::regex_match("a\\b[c](d)*+?{1}|^$.", std::regex(odd, std::regex::extended)));
}

TEST(HelperInstallScript, StartScriptEnablesBootstrapsAndKickstarts)
{
    const auto script = HelperServiceManager::startScript(ScriptProfile::mac);
    EXPECT_EQ(script, "set -e\n"
                      "LAUNCHCTL='/bin/launchctl'\n"
                      "VORNHELPER_LABEL='com.vornpelto.vornhelper'\n"
                      "VORNHELPER_PLIST='/Library/LaunchDaemons/com.vornpelto.vornhelper.plist'\n"
                      "\n"
                      "\"$LAUNCHCTL\" enable \"system/${VORNHELPER_LABEL}\"\n"
                      "\"$LAUNCHCTL\" bootstrap system \"$VORNHELPER_PLIST\" >/dev/null 2>&1 || true\n"
                      "\"$LAUNCHCTL\" kickstart \"system/${VORNHELPER_LABEL}\"\n");
}

TEST(HelperInstallScript, AppleScriptSourceCarriesScriptAndPromptUnchanged)
{
    const std::string script = "printf '%s\\n' \"a \\\"quoted\\\" word\" 'it'\\''s' \\\\";
    const std::string prompt = "沃恩加速器需要安装 \"TUN\" 服务 \\ ok";
    const auto source = HelperServiceManager::appleScriptSource(script, prompt);
    EXPECT_TRUE(source.starts_with("do shell script \""));
    EXPECT_NE(source.find("\" with administrator privileges with prompt \""), std::string::npos);
    const auto parsed = vorn::macsim::parseAdminShellScript(source);
    ASSERT_TRUE(parsed.has_value()) << source;
    EXPECT_EQ(parsed->script, script);
    EXPECT_EQ(parsed->prompt, prompt);
    // And the shell runs the script it was given.
    const auto ran = runSh(parsed->script);
    EXPECT_EQ(ran.output, "a \"quoted\" word\nit's\n\\\n");
}

} // namespace
