// Test main for Qt code: an offscreen application around the GoogleTest run,
// with the program's event-loop guard.
#include "platform/event_loop_guard.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vorn::test::prepareTestEnvironment();
    vorn::platform::GuardedApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
