/*
 * Checks how an absolute Mac path is placed under the root named by an environment variable, and
 * that it stays literal without one.
 */
#include "platform/mac_path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using vorn::platform::macPath;
using vorn::test::ScopedEnv;

TEST(MacPath, UnsetOrEmptyRootKeepsTheLiteralPath)
{
    // An empty value and an unset variable are separate inputs with the same result; the null
    // pointer stands for unset.
    for (const char *root : {static_cast<const char *>(""), static_cast<const char *>(nullptr)}) {
        std::unique_ptr<ScopedEnv> env;
        if (root)
            env = std::make_unique<ScopedEnv>("VORN_SIM_ROOT", root);
        else
            unsetenv("VORN_SIM_ROOT");
        EXPECT_EQ(macPath("/usr/sbin/networksetup"), "/usr/sbin/networksetup");
    }
}

TEST(MacPath, AbsolutePathsGoUnderTheRootAndRelativeOnesStay)
{
    ScopedEnv env("VORN_SIM_ROOT", "/tmp/sim root/it's \"here\"");
    EXPECT_EQ(macPath("/Library/Application Support/vornapp"),
              "/tmp/sim root/it's \"here\"/Library/Application Support/vornapp");
    EXPECT_EQ(macPath("relative/file"), "relative/file");
}

TEST(MacPath, DotDotNeverLeavesTheRoot)
{
    ScopedEnv env("VORN_SIM_ROOT", "/tmp/sim");
    EXPECT_TRUE(vorn::platform::simulatedMacBuild());
    // Parent steps stop at the root: in the last case two of them undo b and a, the other two have
    // no effect, and c lands directly under /tmp/sim.
    const std::pair<const char *, const char *> cases[] = {
        {"/Library/../../etc/passwd", "/tmp/sim/etc/passwd"},
        {"/../..", "/tmp/sim/"},
        {"/..", "/tmp/sim/"},
        {"/Library/./Preferences/../Logs", "/tmp/sim/Library/Logs"},
        {"/a/b/../../../../c", "/tmp/sim/c"},
    };
    for (const auto &[mac, real] : cases)
        EXPECT_EQ(macPath(mac), std::filesystem::path(real)) << mac;
}
