// macPath of a build for a real Mac: this test program compiles
// platform/mac_path.cpp without the simulated profile.
#include "platform/mac_path.h"

#include <cstdlib>
#include <gtest/gtest.h>

using vorn::platform::macPath;

TEST(MacPathWithoutSimulation, TheRootVariableIsIgnored)
{
    ::setenv("VORN_SIM_ROOT", "/tmp/sim", 1);
    EXPECT_FALSE(vorn::platform::simulatedMacBuild());
    EXPECT_TRUE(vorn::platform::simRoot().empty());
    EXPECT_EQ(macPath("/Library/PrivilegedHelperTools/vornhelper"), "/Library/PrivilegedHelperTools/vornhelper");
    EXPECT_EQ(macPath("/Library/../../etc/passwd"), "/etc/passwd");
    ::unsetenv("VORN_SIM_ROOT");
}
