// Test main for Qt code: an offscreen QApplication around the GoogleTest run.
#include "tests/support/temp_dir.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    vorn::test::prepareTestEnvironment();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
