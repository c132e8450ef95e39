// The core library loader over fake cores: which libraries load, which export a
// failed load names, where the library is found, and how texts come back.
#include "macos/Runner/core_library.h"
#include "platform/bundle.h"
#include "tests/fixtures/fake_core/fake_core.h"
#include "tests/support/temp_dir.h"

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>

using namespace vorn::host;
using vorn::platform::Bundle;
using vorn::test::TempDir;

namespace {

// A bundle of its own for one test; the main bundle is restored afterwards.
class ScopedBundle {
public:
    // Members are initialised before the constructor body runs, so _dir already exists when path()
    // is called here. Nothing in this class creates the .app folder itself; each test makes the
    // parts it needs.
    ScopedBundle() : _dir("vorn host bundle") { Bundle::setMainForTesting(path()); }
    // The body runs before _dir is destroyed, so the main bundle stops pointing into the temporary
    // folder while that folder's owner is still alive.
    ~ScopedBundle() { Bundle::setMainForTesting({}); }
    std::filesystem::path path() const { return _dir / "Vorn VPN.app"; }

private:
    TempDir _dir;
};

// Turns a load into a text that can be compared: the error's message, or "loaded" when nothing was
// thrown. A successful library is dropped at once, and an exception of another type passes through
// and fails the test.
std::string loadError()
{
    try {
        CoreLibrary::load();
    } catch (const CoreLoadError &error) {
        EXPECT_EQ(error.kind(), CoreLoadError::Kind::loadFailed);
        return error.text();
    }
    return "loaded";
}

} // namespace

TEST(CoreLibraryTest, CandidatePathsInOrderWithDuplicates)
{
    // The whole list is compared, so the repeated Frameworks entry and the order both count. The
    // last entry has no folder, which leaves the lookup to the dynamic loader's own search.
    ScopedBundle bundle;
    const std::string base = bundle.path().string();
    EXPECT_EQ(
        CoreLibrary::candidatePaths("core"),
        (std::vector<std::string>{base + "/Contents/Frameworks/core.dylib", base + "/Contents/Frameworks/core.dylib",
                                  base + "/Contents/MacOS/core.dylib", "core.dylib"}));
}

TEST(CoreLibraryTest, WhichFakeCoresLoad)
{
    struct Case {
        std::string variant;
        std::string error; // empty: loads
    };
    // The full message is compared, so each failing variant is expected to name exactly one
    // export, the one at which the load gave up.
    const Case cases[] = {
        {"full", ""},
        {"no_optional", ""},
        {"no_cached", ""},
        {"no_set_tag_and_mode", "原生库缺少导出符号 SetTagAndMode"},
        {"no_request_stop", "原生库缺少导出符号 Request"},
        {"no_free_connect", "原生库缺少导出符号 FreeCString"},
        {"no_startup", "原生库缺少导出符号 Startup"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.variant);
        // Declared inside the loop so that each variant is installed under a new path and cannot
        // be answered by a library from an earlier row.
        ScopedBundle bundle;
        const auto path = vorn::test::installFakeCore(c.variant, bundle.path() / "Contents/MacOS");
        if (c.error.empty()) {
            const auto library = CoreLibrary::load();
            ASSERT_TRUE(library);
            EXPECT_NE(library->setTagAndMode, nullptr);
            // True for "full" alone, because both other loadable variants lack the cached export.
            // With "no_cached" that pointer is null while the three below are set; with
            // "no_optional" all four are null.
            const bool optional = c.variant == "full";
            EXPECT_EQ(library->getCachedAppData != nullptr, optional);
            EXPECT_EQ(library->onNetworkChange != nullptr, c.variant != "no_optional");
            EXPECT_EQ(library->setAllowLAN != nullptr, c.variant != "no_optional");
            EXPECT_EQ(library->setProxyIPs != nullptr, c.variant != "no_optional");
        } else {
            // RTLD_NOLOAD gives a handle only for a library already in the process, so the null
            // expected below shows that the failed load closed its handle, without loading the
            // file again.
            EXPECT_EQ(loadError(), c.error);
            // A failed load leaves nothing open.
            EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        }
    }
}

TEST(CoreLibraryTest, ThirdCandidateOpensWhenOnlyMacOSHoldsTheLibrary)
{
    ScopedBundle bundle;
    const auto path = vorn::test::installFakeCore("full", bundle.path() / "Contents/MacOS");
    const auto library = CoreLibrary::load();
    Dl_info info{};
    // dladdr maps the address of a resolved function back to the file it came from, which shows
    // the candidate that was really opened.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(library->startup), &info), 0);
    EXPECT_EQ(std::filesystem::path(info.dli_fname), path);
}

TEST(CoreLibraryTest, FrameworksWinsOverMacOS)
{
    ScopedBundle bundle;
    const auto frameworks = vorn::test::installFakeCore("full", bundle.path() / "Contents/Frameworks");
    // Both folders hold a loadable core, so a successful load alone would prove nothing; the file
    // behind startup decides the test.
    vorn::test::installFakeCore("no_optional", bundle.path() / "Contents/MacOS");
    const auto library = CoreLibrary::load();
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(library->startup), &info), 0);
    EXPECT_EQ(std::filesystem::path(info.dli_fname), frameworks);
}

TEST(CoreLibraryTest, ABrokenCandidateDoesNotStopTheSearch)
{
    // The Frameworks file is no library; the later candidates still get their turn.
    ScopedBundle bundle;
    std::filesystem::create_directories(bundle.path() / "Contents/Frameworks");
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
    // file closed before the load tries it.
    std::ofstream(bundle.path() / "Contents/Frameworks/core.dylib") << "not a library";
    const auto path = vorn::test::installFakeCore("full", bundle.path() / "Contents/MacOS");
    EXPECT_NE(CoreLibrary::load(), nullptr);
}

TEST(CoreLibraryTest, ReturnedTextsAreCopiedAndFreedOnce)
{
    // An answer of nullopt makes the fake core return a null pointer, which differs from an empty
    // text: null has nothing to free, while the empty text is still an allocation that must be
    // freed once.
    struct Case {
        const char *name;
        std::optional<std::string> answer;
        std::string text;
        int frees;
    };
    // In the malformed row, the bytes FF and FE each become one U+FFFD, while the cut-off sequence
    // E4 BD becomes a single one. The literal is split because a hex escape takes every hex digit
    // after it, so "\xfe" followed by "b" would be read as one escape.
    const Case cases[] = {
        {"null", std::nullopt, "", 0},
        {"empty", "", "", 1},
        {"json", R"({"connected":true})", R"({"connected":true})", 1},
        {"chinese", "已连接", "已连接", 1},
        {"malformed",
         "a\xff\xfe"
         "b\xe4\xbd",
         "a\uFFFD\uFFFDb\uFFFD", 1},
    };
    ScopedBundle bundle;
    const auto path = vorn::test::installFakeCore("full", bundle.path() / "Contents/MacOS");
    const auto library = CoreLibrary::load();
    auto *state = vorn::test::fakeCoreState(path);
    ASSERT_NE(state, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake's counter runs on through all rows, so each row compares the difference.
        const int before = state->frees;
        state->script("GetState", c.answer);
        EXPECT_EQ(takeCoreString(*library, library->getState()), c.text);
        EXPECT_EQ(state->frees - before, c.frees);
    }
    EXPECT_EQ(state->badFrees, 0);
    EXPECT_TRUE(state->outstanding.empty());
}

TEST(CoreLibraryTest, ArgumentsAreNulTerminatedCopies)
{
    const std::string text = "tag with \xe4\xb8\xad";
    // The view ends in the middle of the text, where a space follows and not a NUL. Passing its
    // pointer straight on would give the core "tag with ..." in place of "tag".
    CoreArgument argument(std::string_view(text).substr(0, 3));
    EXPECT_STREQ(argument.get(), "tag");
    // The casts to void pointers make this compare addresses; the texts are compared above.
    EXPECT_NE(static_cast<const void *>(argument.get()), static_cast<const void *>(text.data()));
    // A missing argument stays a null pointer and an empty one becomes "", so the core can tell
    // them apart.
    EXPECT_EQ(CoreArgument(std::nullopt).get(), nullptr);
    EXPECT_STREQ(CoreArgument(std::string_view()).get(), "");
}
