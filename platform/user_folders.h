// Per-user folders of the system, laid out as on a Mac under the user's home
// folder ($HOME): the application-support folder is
// $HOME/Library/Application Support/<name>. The app, the host and the helper
// use these functions so that they agree on every per-user path.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace vorn::platform {

// The application's folder name under Application Support.
inline constexpr const char *kAppSupportFolderName = "vornapp";

// $HOME, or an empty path when HOME is unset or empty.
std::filesystem::path homeDirectory();

// $HOME/Library/Application Support, or an empty path when HOME is unset.
std::filesystem::path userApplicationSupportDirectory();

// $HOME/Library/Application Support/vornapp, or an empty path when HOME is unset.
// Nothing is created.
std::filesystem::path appSupportFolder();

// The user's private runtime folder ($XDG_RUNTIME_DIR), the per-user place for
// files that need no home folder: only when it is an absolute path to a
// directory (not a link) owned by this user that no one else may enter.
// Otherwise empty.
std::filesystem::path userRuntimeDirectory();

// Like appSupportFolder, but the system's temporary folder takes the place of the
// home folder when HOME is unset: <tmp>/Library/Application Support/vornapp.
std::filesystem::path appSupportFolderOrTemp();

} // namespace vorn::platform

namespace vorn::platform {

// Creates the folder and its missing parents, each new one with the given mode
// (existing folders keep theirs). Throws std::filesystem::filesystem_error.
void createDirectories(const std::filesystem::path &folder, mode_t mode);

} // namespace vorn::platform
