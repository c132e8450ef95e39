/*
 * Checks property list parsing on literal text, then the folder layout and info keys of the built
 * bundle. Only the second test depends on files that the build has put in place.
 */
#include "platform/bundle.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

using vorn::platform::Bundle;
using vorn::platform::parsePlistStrings;

TEST(Bundle, ParsesStringValuesOfThePropertyList)
{
    const auto info = parsePlistStrings("<dict><key>A</key><string>x &amp; y</string><key>B</key><true/>"
                                        "<key>C</key>\n\t<string>沃恩</string></dict>");
    // Three keys give two entries because B holds a boolean and is left out. The entity in A is
    // decoded, and the line break and tab between key C and its value are skipped.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info.at("A"), "x & y");
    EXPECT_EQ(info.at("C"), "沃恩");
}

TEST(Bundle, TheBuiltBundleIsLaidOutAsOnAMac)
{
    const Bundle bundle(vorn::test::bundleDir());
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::is_regular_file(bundle.macOSPath() / "vornapp"));
    EXPECT_TRUE(fs::is_regular_file(bundle.privateFrameworksPath() / "core.dylib"));
    EXPECT_TRUE(fs::is_regular_file(bundle.privateFrameworksPath() / "App.framework" / "App"));
    EXPECT_TRUE(bundle.pathForResource("vornhelper").has_value());
    EXPECT_FALSE(bundle.pathForResource("missing").has_value());
    EXPECT_EQ(bundle.objectForInfoDictionaryKey(Bundle::kIdentifier), "com.vornpelto.vornapp");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey(Bundle::kName), "Vorn VPN");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey(Bundle::kDisplayName), "沃恩加速器");
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey(Bundle::kShortVersion).empty());
    EXPECT_EQ(bundle.executablePath(), bundle.macOSPath() / "vornapp");
}
