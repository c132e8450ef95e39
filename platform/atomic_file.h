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

// Replaces the file with the content, created with exactly the given mode. The
// temporary file is removed on every failure; the target is never left partial.
void replaceFileAtomically(const std::filesystem::path &path, std::string_view content, mode_t mode);

} // namespace vorn::platform
