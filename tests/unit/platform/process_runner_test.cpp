/*
 * Runs real programs through runProcess and checks what the caller gets back: exit status,
 * captured output, and flags for a timeout or a signal. ProcessOptions steers input, environment,
 * search path, time limit and the handling of standard error. A program that cannot be started
 * gives std::system_error, whereas one that starts and fails is reported in the result. Several
 * tests depend on a POSIX shell and one on Linux's /proc.
 */
#include "platform/process_runner.h"
#include "tests/support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn::platform;

TEST(ProcessRunner, PassesArgumentsVerbatimAndJoinsOutput)
{
    const std::string tricky = "a b 'c' \"d\" \\e $HOME `x` ;|&";
    // The "sh" after the script becomes $0, and printf repeats its format for each remaining
    // argument. The tricky text gives itself plus a bar and the empty argument a second bar, which
    // shows that the empty one is not dropped.
    const auto result = runProcess("/bin/sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; exit 3", "sh", tricky, ""});
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output, tricky + "||err\n");
}

TEST(ProcessRunner, StandardErrorCanBeDropped)
{
    ProcessOptions options;
    options.joinStandardError = false;
    // A name without a slash is looked up in the search path.
    const auto result = runProcess("sh", {"-c", "echo out; echo err >&2"}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "out\n");
}

TEST(ProcessRunner, FeedsLargeInputWhileReadingOutput)
{
    // Larger than a pipe's buffer both ways: a runner that writes all input
    // before reading would deadlock here.
    ProcessOptions options;
    // 2^20 bytes are far more than the usual 64 KiB of a Linux pipe. Since cat ends at the end of
    // its input, the runner must also close its writing end.
    options.input = std::string(1 << 20, 'x');
    const auto result = runProcess("cat", {}, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.size(), size_t(1) << 20);
}

TEST(ProcessRunner, ChildThatIgnoresInputDoesNotKillTheCaller)
{
    ProcessOptions options;
    // The program exits without reading. Writing to a pipe that has no reader raises SIGPIPE,
    // which kills a process by default, so the runner must survive it and still report success.
    options.input = std::string(1 << 20, 'x');
    const auto result = runProcess("true", {}, options);
    EXPECT_TRUE(result.succeeded());
}

TEST(ProcessRunner, StartFailuresAreSystemErrors)
{
    vorn::test::TempDir dir;
    const auto notExecutable = dir / "tool";
    // A file made by a stream has no execute permission, so it is found but cannot be run.
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    EXPECT_THROW(runProcess((dir / "missing").string(), {}), std::system_error);
    EXPECT_THROW(runProcess(notExecutable.string(), {}), std::system_error);
    ProcessOptions options;
    // The folder holds no sh, so the lookup must fail even though the system has one elsewhere.
    options.searchPath = dir.path().string();
    EXPECT_THROW(runProcess("sh", {}, options), std::system_error);
}

TEST(ProcessRunner, SearchPathEnvironmentAndTimeout)
{
    vorn::test::TempDir dir;
    const auto tool = dir / "mytool";
    std::ofstream(tool) << "#!/bin/sh\necho \"$VORN_X-${VORN_GONE:-unset}\"\n";
    ::chmod(tool.c_str(), 0755);
    ProcessOptions options;
    options.searchPath = "/nonexistent:" + dir.path().string();
    // A variable with no value is removed from the child's environment. It is set in the parent
    // below, so the script prints "unset" only if the removal works.
    options.environment = {{"VORN_X", "set"}, {"VORN_GONE", std::nullopt}};
    vorn::test::ScopedEnv gone("VORN_GONE", "present");
    EXPECT_EQ(runProcess("mytool", {}, options).output, "set-unset\n");

    ProcessOptions slow;
    slow.timeout = std::chrono::milliseconds(100);
    // The run is cut off by a signal, so both flags are set and there is no normal exit.
    const auto result = runProcess("sleep", {"5"}, slow);
    EXPECT_TRUE(result.timedOut) << "status " << result.exitStatus << ", output: " << result.output;
    EXPECT_TRUE(result.signaled);
}

TEST(ProcessRunner, TheTimeoutCoversTheWaitForAChildThatClosedItsOutput)
{
    vorn::test::TempDir dir;
    const auto pidFile = dir / "pid";
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(300);
    options.ownProcessGroup = true;
    const auto start = std::chrono::steady_clock::now();
    // The script stores its process id in the file named by $0, prints one line and closes both
    // outputs. The runner then sees the end of the output while exec keeps the same process
    // asleep, so reading to the end does not mean that the child is done.
    const auto result = runProcess(
        "/bin/sh", {"-c", "echo $$ >\"$0\"; echo partial; exec >&- 2>&-; exec sleep 20", pidFile.string()}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.output, "partial\n");
    // The bound lies well above the limit of 300 ms and well below the child's 20 s.
    EXPECT_LT(took, std::chrono::seconds(10)) << "the run waited for the child's exit without a limit";
    // Reaped: the process id names no process (nor a zombie) any more.
    std::ifstream pid(pidFile);
    pid_t child = 0;
    ASSERT_TRUE(pid >> child);
    // Signal 0 delivers nothing and just tests whether the id exists.
    EXPECT_NE(::kill(child, 0), 0);
}

TEST(ProcessRunner, StandardErrorCanBeCapturedApart)
{
    ProcessOptions options;
    // Not joining alone drops standard error, as tested above; the capture flag is what keeps it,
    // in a field of its own.
    options.joinStandardError = false;
    options.captureStandardError = true;
    const auto result = runProcess("sh", {"-c", "echo out; echo err >&2; exit 2"}, options);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.output, "out\n");
    EXPECT_EQ(result.errorOutput, "err\n");
}

TEST(ProcessRunner, ChildrenInheritOnlyTheirStandardDescriptors)
{
    // Opened without close-on-exec, as asio opens its listening sockets.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    // $$ is the process id of the shell that was started, so the listing shows its descriptors.
    // Inherited pipe ends would appear as further numbers after 2.
    const auto result = vorn::platform::runProcess("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(leaked[0]);
    ::close(leaked[1]);
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    std::istringstream names(result.output);
    std::vector<int> descriptors;
    for (int fd = 0; names >> fd;)
        descriptors.push_back(fd);
    EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2})) << result.output;
}
