/*
 * Builds a list of named recipes, each of which puts one kind of unsuitable entry at a path the
 * caller picks, and frees a reader that hangs on a FIFO.
 */
#include "tests/support/hostile_files.h"

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::test {

namespace fs = std::filesystem;

std::vector<HostileFile> hostileFiles(const std::string &validContent)
{
    // The recipes run after this function has returned, so those that need the valid content hold
    // their own copy of it.
    return {
        {"fifo", [](const fs::path &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"link to a valid file",
         [validContent](const fs::path &path) {
             // The target lies beside the link: for "port" it is "port.target", in the same
             // folder.
             const auto target = path.parent_path() / (path.filename().string() + ".target");
             writeFile(target, validContent);
             fs::create_symlink(target, path);
         }},
        {"link to /dev/zero", [](const fs::path &path) { fs::create_symlink("/dev/zero", path); }},
        {"sparse gigabyte",
         [](const fs::path &path) {
             writeFile(path, "");
             // Growing the empty file to 1,073,741,824 bytes sets its size without writing data.
             fs::resize_file(path, 1ULL << 30);
         }},
        {"valid start, long tail",
         [validContent](const fs::path &path) { writeFile(path, validContent + std::string(100000, ' ')); }},
        {"directory", [](const fs::path &path) { fs::create_directory(path); }},
    };
}

void releaseFifoReader(const fs::path &path)
{
    // A writer's open completes a reader's open that waits for one; without a
    // waiting reader it fails at once instead of blocking.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

} // namespace vorn::test
