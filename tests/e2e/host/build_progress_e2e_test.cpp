// The progress figure of scripts/run (scripts/build-progress) on a terminal, as
// a person sees it: ninja's output fed through the filter on a pseudo-terminal
// (`script`), what the terminal shows read back with its carriage returns.
#include "platform/process_runner.h"
#include "platform/text_forms.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

// What the filter prints on a terminal for the build output given.
std::string onTerminal(const std::string &buildOutput)
{
    const auto filter = vorn::test::sourceDir() / "scripts/build-progress";
    const std::string command = "printf '%s' " + vorn::platform::shellQuote(buildOutput) + " | bash " +
                                vorn::platform::shellQuote(filter.string());
    const auto result = vorn::platform::runProcess("script", {"-qec", command, "/dev/null"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
}

TEST(BuildProgress, OnATerminalAWarmBuildSaysSoOnALineOfItsOwnAndAFigureEndsItsLine)
{
    // A build with nothing to do: ninja names its check before it finds that out.
    EXPECT_EQ(onTerminal("[0/2] Re-checking globbed directories...\nninja: no work to do.\n"),
              "run: the build is up to date\r\n");
    // A build that works: the figure is rewritten in place from the first finished
    // step, and its line ends with the build.
    EXPECT_EQ(onTerminal("[0/2] Re-checking globbed directories...\n[1/4] Building a\n[4/4] Linking b\n"),
              "\rrun: building:  25% (1 of 4 steps)\rrun: building: 100% (4 of 4 steps)\r\n");
}

} // namespace
