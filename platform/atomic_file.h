// Writing files so that readers never see half a file: the content goes to a
// temporary file beside the target, is flushed, and is renamed over the target.
// Failures are std::system_error with the system's error code and a text that
// names the step and the file.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace vorn::platform {

// Writes every byte, retrying interrupted and partial writes.
void writeAll(int fd, std::string_view data, const std::filesystem::path &pathForErrors);

// Whether the content reaches the disk before the rename. A file that may be
// lost with the machine (the simulated Mac's state) skips the flush, which
// costs tens to hundreds of milliseconds on a busy disk.
enum class Flush { toDisk, skip };

// Replaces the file with the content, created with exactly the given mode. The
// temporary file is removed on every failure; the target is never left partial.
void replaceFileAtomically(const std::filesystem::path &path, std::string_view content, mode_t mode,
                           Flush flush = Flush::toDisk);

} // namespace vorn::platform
