// Test main for code without Qt.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vorn::test::prepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
