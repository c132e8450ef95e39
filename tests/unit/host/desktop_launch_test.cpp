// Launch at login on both roads: the autostart entry of the main-application
// road (its Exec line with a program path full of special characters), the
// legacy list of session login items kept by the simulated Mac, the system
// version that chooses the road, and the channel's answers.
#include "macos/Runner/desktop_channels.h"
#include "platform/channels/binary_messenger.h"
#include "platform/dispatch/main_queue.h"
#include "platform/login_items.h"
#include "platform/mac_path.h"
#include "platform/sim_control.h"
#include "platform/system_version.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace vorn::host;
namespace fs = std::filesystem;
using vorn::platform::EncodableValue;
using vorn::platform::MethodResponse;
using vorn::platform::stringMap;
using vorn::test::readFile;

namespace {

// Reads an Exec value back as a desktop launcher does: the string escapes,
// then "%%", then the quoted argument's escapes.
std::vector<std::string> execArguments(const std::string &value)
{
    // The passes must run in this order, because the quoting pass reads backslashes that the first
    // pass leaves behind. Inside quotes, four backslashes in the file become two here and then one
    // in the argument.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash that is the last character has nothing to escape, so it fails the bound
        // check and is kept as plain text.
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
            unescaped += '%';
            ++i;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    // `any` tells an empty quoted argument from no argument at all: `""` yields one empty string,
    // while a run of spaces yields nothing.
    bool quoted = false, any = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        // Outside quotes a backslash is an ordinary character in this pass, so the check needs
        // `quoted`.
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            current += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // The last argument has no space after it to push it, so it is pushed here.
    if (any)
        arguments.push_back(current);
    return arguments;
}

// Gives each test its own bundle on disk and points the environment variables into a temporary
// directory, so the tests work on files there and not in the real home.
class LaunchAtLoginTest : public ::testing::Test {
protected:
    LaunchAtLoginTest()
    {
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/MacOS/vornapp") << "";
    }

    // The lambdas keep a pointer to the fixture, so an environment must not be called after the
    // test object is gone. `mainAppRoad` is copied and picks the road: true for the autostart
    // entry, false for the session list.
    LaunchAtLoginEnvironment environment(bool mainAppRoad)
    {
        LaunchAtLoginEnvironment result;
        result.hasMainAppLoginItem = [mainAppRoad] { return mainAppRoad; };
        result.bundlePath = [this] { return bundle; };
        result.executablePath = [this] { return bundle / "Contents/MacOS/vornapp"; };
        result.bundleIdentifier = "com.vornpelto.vornapp";
        result.displayName = "沃恩加速器";
        return result;
    }

    // Must stay the first member: the ones below build their paths from it during construction,
    // and members are destroyed in reverse order, so it goes last.
    vorn::test::TempDir dir{"vorn launch"};
    // The name mixes a space, dollar sign, backticks, double quotes, percent sign, apostrophe and
    // backslash, so a writer that misses an escape gives back a different path or splits it into
    // several arguments.
    const fs::path bundle = dir / "Apps $HOME `x` \"100%\" it's \\ Vorn VPN.app";
    vorn::test::ScopedEnv home{"HOME", (dir / "home").string()};
    vorn::test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    vorn::test::ScopedEnv root{vorn::platform::kSimRootVariable, (dir / "root").string()};
};

TEST_F(LaunchAtLoginTest, MainAppRoadWritesAnAutostartEntryWhoseExecIsOneArgument)
{
    const LaunchAtLogin launch(environment(true));
    EXPECT_FALSE(launch.isEnabled());
    // `setEnabled` returns nothing on success and the error text on failure, so `nullopt` is the
    // good answer here.
    EXPECT_EQ(launch.setEnabled(true), std::nullopt);
    EXPECT_TRUE(launch.isEnabled());

    const auto entry = readFile(dir / "config/autostart/com.vornpelto.vornapp.desktop");
    std::istringstream lines(entry);
    std::string line, exec;
    while (std::getline(lines, line))
        if (line.starts_with("Exec="))
            exec = line.substr(5);
    // The decoded argument is compared instead of the raw text, so the writer may change how it
    // escapes as long as a launcher gets back exactly one argument equal to the path.
    EXPECT_EQ(execArguments(exec), (std::vector<std::string>{(bundle / "Contents/MacOS/vornapp").string()})) << exec;
    EXPECT_EQ(exec.find("%\""), std::string::npos) << "a single % would start a field code: " << exec;
    EXPECT_NE(entry.find("Name=沃恩加速器\n"), std::string::npos);

    EXPECT_EQ(launch.setEnabled(false), std::nullopt);
    EXPECT_FALSE(launch.isEnabled());
    EXPECT_EQ(launch.setEnabled(false), std::nullopt); // already off
    // Without XDG_CONFIG_HOME the entry goes under $HOME/.config.
    vorn::test::ScopedEnv unset{"XDG_CONFIG_HOME", ""};
    EXPECT_EQ(vorn::platform::MainAppLoginItem::autostartDirectory(), dir / "home/.config/autostart");
}

TEST_F(LaunchAtLoginTest, MainAppRoadReportsTheSystemsErrorAsFailed)
{
    fs::create_directories(dir / "config");
    // A regular file takes the folder's name, so the entry cannot be written even when the test
    // runs as root, where permission bits would not stop it.
    std::ofstream(dir / "config/autostart") << "a file where the folder should be";
    const LaunchAtLogin launch(environment(true));
    const auto failure = launch.setEnabled(true);
    ASSERT_TRUE(failure.has_value());
    // Looks for one sentence only, which leaves the text around it free to vary.
    EXPECT_NE(failure->find("The operation couldn't be completed."), std::string::npos) << *failure;
}

TEST_F(LaunchAtLoginTest, LegacyRoadUsesTheSimulatedMacsLoginItemsList)
{
    const LaunchAtLogin launch(environment(false));
    auto list = vorn::platform::SessionLoginItems::create();
    ASSERT_TRUE(list.has_value());
    const std::string other = vorn::platform::fileURL(dir.path(), true);
    // Both inserts go to the front, so the list starts as Gone.app, then the temporary directory.
    // Enabling puts the bundle before them, giving three items with the bundle at index 0.
    ASSERT_TRUE(list->insertFirst(other));
    ASSERT_TRUE(list->insertFirst("file:///Applications/Gone.app/")); // does not resolve

    EXPECT_FALSE(launch.legacyIsLaunchAtLoginEnabled());
    EXPECT_EQ(launch.setEnabled(false), std::nullopt); // not in the list: success
    EXPECT_EQ(launch.setEnabled(true), std::nullopt);
    EXPECT_TRUE(launch.isEnabled());
    const auto items = list->snapshot();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(vorn::platform::pathOfFileURL(items[0].url), bundle.string() + "/"); // inserted first
    EXPECT_EQ(items[0].url.find_first_of(" \"'`$\\"), std::string::npos);          // percent-encoded

    EXPECT_EQ(launch.setEnabled(false), std::nullopt);
    EXPECT_FALSE(launch.isEnabled());
    // Removal takes out only the bundle's own item. Gone.app is back at index 0 and the temporary
    // directory at index 1, so an entry that does not resolve is neither deleted nor an obstacle.
    ASSERT_EQ(list->snapshot().size(), 2u);
    EXPECT_EQ(list->snapshot()[1].url, other);
}

TEST_F(LaunchAtLoginTest, LegacyRoadWithoutAListFails)
{
    // Replaces the root set by the fixture until the end of this test.
    vorn::test::ScopedEnv noRoot{vorn::platform::kSimRootVariable, ""};
    const LaunchAtLogin launch(environment(false));
    EXPECT_FALSE(launch.isEnabled());
    // Without a list the query simply answers false, while the change reports an error text.
    EXPECT_EQ(launch.setEnabled(true), std::string("设置开机启动失败"));
}

TEST_F(LaunchAtLoginTest, TheSimulatedSystemVersionChoosesTheRoad)
{
    const auto plist = vorn::platform::macPath(vorn::platform::kSystemVersionPlistPath);
    EXPECT_TRUE(defaultLaunchAtLoginEnvironment().hasMainAppLoginItem()); // no version file: a current system
    fs::create_directories(plist.parent_path());
    // The boundary is major version 13: 12.6.1 and 10.15 take the legacy list, 13.0 and later the
    // main-application road. A version that cannot be parsed counts as current, like a missing
    // file.
    for (const auto &[version, mainApp] : std::vector<std::pair<std::string, bool>>{
             {"12.6.1", false}, {"10.15", false}, {"13.0", true}, {"14.4.1", true}, {"junk", true}}) {
        // The temporary stream truncates the old file and closes at the end of the statement, so
        // the new version is on disk before the check below reads it. The answer must therefore
        // not be cached from one round to the next.
        std::ofstream(plist) << "<plist><dict><key>ProductName</key><string>macOS</string>"
                                "<key>ProductVersion</key><string>"
                             << version << "</string></dict></plist>";
        EXPECT_EQ(defaultLaunchAtLoginEnvironment().hasMainAppLoginItem(), mainApp) << version;
    }
}

TEST_F(LaunchAtLoginTest, ChannelAnswers)
{
    vorn::platform::ScopedManualMainQueue queue;
    DesktopLaunchChannel::registerWith(vorn::platform::hostMessenger(), environment(true));
    // Calls from the UI side and runs the main queue until the reply callback has stored an
    // answer. If none comes, the expectation has already failed and the not-implemented value
    // merely lets the test go on.
    auto call = [&](const std::string &method, EncodableValue arguments = {}) {
        std::optional<MethodResponse> answer;
        const vorn::platform::MethodChannel ui(kDesktopLaunchChannelName, vorn::platform::uiMessenger());
        ui.invokeMethod(method, arguments, [&](const MethodResponse &response) { answer = response; });
        EXPECT_TRUE(queue->runUntil([&] { return answer.has_value(); }));
        return answer.value_or(MethodResponse::ofNotImplemented());
    };
    EXPECT_EQ(call("isLaunchAtLoginEnabled").value(), EncodableValue(false));
    const auto set = call("setLaunchAtLoginEnabled", stringMap({{"enabled", true}}));
    EXPECT_TRUE(set.isSuccess());
    EXPECT_TRUE(set.value().isNull());
    EXPECT_EQ(call("isLaunchAtLoginEnabled").value(), EncodableValue(true));
    // A value of the wrong type and absent arguments get the same refusal.
    for (const EncodableValue &arguments : {EncodableValue(stringMap({{"enabled", "yes"}})), EncodableValue()}) {
        const auto refused = call("setLaunchAtLoginEnabled", arguments);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.error()->code(), "invalid_arguments");
        EXPECT_EQ(refused.error()->message(), std::string("enabled 不能为空"));
        EXPECT_TRUE(refused.error()->details().isNull());
    }
    EXPECT_TRUE(call("openAtLogin").isNotImplemented());

    // The first registration is reset before the same channel is registered again with the legacy
    // environment.
    DesktopLaunchChannel::resetForTesting();
    DesktopLaunchChannel::registerWith(vorn::platform::hostMessenger(), environment(false));
    vorn::test::ScopedEnv noRoot{vorn::platform::kSimRootVariable, ""};
    // The text returned by `setEnabled` becomes the message of a "failed" error.
    const auto failed = call("setLaunchAtLoginEnabled", stringMap({{"enabled", true}}));
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error()->code(), "failed");
    EXPECT_EQ(failed.error()->message(), std::string("设置开机启动失败"));
    // The registered environment points at this fixture, so it is reset before the fixture is
    // destroyed.
    DesktopLaunchChannel::resetForTesting();
}

} // namespace
