/*
 * Writes the content to a uniquely named temporary file and renames it over the target. Mode,
 * content and the optional flush are finished before the close, and the rename comes last, so an
 * earlier failure leaves the target untouched. Each failed step throws with its own error code.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorn::platform {
namespace {

[[noreturn]] void fail(int code, const std::string &what, const std::filesystem::path &path)
{
    throw std::system_error(code, std::generic_category(), what + " " + path.string());
}

} // namespace

void writeAll(int fd, std::string_view data, const std::filesystem::path &pathForErrors)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t count = ::write(fd, data.data() + done, data.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno and makes no progress, so it is reported as EIO
        // instead of being retried forever.
        if (count <= 0)
            fail(count < 0 ? errno : EIO, "cannot write", pathForErrors);
        done += static_cast<size_t>(count);
    }
}

void replaceFileAtomically(const std::filesystem::path &path, std::string_view content, mode_t mode, Flush flush)
{
    // The same directory keeps the rename within one file system, which it needs to be atomic. For
    // /a/state the template is /a/.state.tmp-XXXXXX, and mkostemp fills in the X's.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno, "cannot create a file beside", path);
    try {
        // mkostemp creates the file for the owner only; fchmod then sets the exact mode, which the
        // umask does not reduce.
        if (::fchmod(fd, mode) != 0)
            fail(errno, "cannot set the mode of", temp);
        writeAll(fd, content, temp);
        if (flush == Flush::toDisk && ::fsync(fd) != 0)
            fail(errno, "cannot flush", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        // Saved first because unlink may overwrite errno.
        const int code = errno;
        ::unlink(temp.c_str());
        fail(code, "cannot close", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        fail(code, "cannot replace", path);
    }
}

} // namespace vorn::platform
