// With no core in the bundle nor on the library search path, the load names the
// bare candidate and the dynamic loader's own error.
#include "macos/Runner/core_library.h"
#include "platform/bundle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace vorn::host;

TEST(CoreLibraryNoLibraryTest, MessageNamesTheBareCandidate)
{
    vorn::test::TempDir dir("vorn nolib");
    vorn::platform::Bundle::setMainForTesting(dir / "Empty.app");
    std::string message;
    try {
        CoreLibrary::load();
        FAIL() << "a core was found";
    } catch (const CoreLoadError &error) {
        EXPECT_EQ(error.kind(), CoreLoadError::Kind::loadFailed);
        message = error.text();
    }
    const std::string prefix = "core.dylib (core.dylib): ";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find("core.dylib", prefix.size()), std::string::npos) << message; // the loader's text
    vorn::platform::Bundle::setMainForTesting({});
}
