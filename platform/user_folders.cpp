/*
 * Derives per-user paths from environment variables and creates folders with an exact mode. An
 * unusable variable gives an empty path, which callers must test for; only
 * appSupportFolderOrTemp() puts a temporary folder in its place.
 */
#include "platform/user_folders.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {
namespace {
std::filesystem::path applicationSupportUnder(const std::filesystem::path &home)
{
    return home / "Library" / "Application Support";
}
} // namespace

std::filesystem::path homeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return {};
    return home;
}

std::filesystem::path userApplicationSupportDirectory()
{
    const auto home = homeDirectory();
    // An empty home stays empty: appending to it would give a relative path below the working
    // directory.
    return home.empty() ? home : applicationSupportUnder(home);
}

std::filesystem::path appSupportFolder()
{
    const auto base = userApplicationSupportDirectory();
    return base.empty() ? base : base / kAppSupportFolderName;
}

std::filesystem::path userRuntimeDirectory()
{
    const char *value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value != '/')
        return {};
    struct stat info {};
    // lstat does not follow a link, so a link fails S_ISDIR. The mask 077 refuses any permission
    // for group or others: 0700 passes, 0750 does not.
    if (::lstat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return {};
    return value;
}

std::filesystem::path appSupportFolderOrTemp()
{
    auto home = homeDirectory();
    if (home.empty()) {
        std::error_code error;
        home = std::filesystem::temp_directory_path(error);
        if (error)
            home = "/tmp";
    }
    return applicationSupportUnder(home) / kAppSupportFolderName;
}

} // namespace vorn::platform

namespace vorn::platform {

void createDirectories(const std::filesystem::path &folder, mode_t mode)
{
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return;
    // mkdir makes one level only, so parents come first; the recursion ends at an existing folder
    // or at the empty parent of a relative name.
    createDirectories(folder.parent_path(), mode);
    if (::mkdir(folder.c_str(), mode) == 0)
        ::chmod(folder.c_str(), mode); // mkdir applies the umask; the mode is meant exactly
    else if (errno != EEXIST)
        throw std::filesystem::filesystem_error("cannot create directory", folder,
                                                std::error_code(errno, std::generic_category()));
}

} // namespace vorn::platform
