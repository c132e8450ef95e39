#include "platform/user_folders.h"

#include <cstdlib>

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
    return home.empty() ? home : applicationSupportUnder(home);
}

std::filesystem::path appSupportFolder()
{
    const auto base = userApplicationSupportDirectory();
    return base.empty() ? base : base / kAppSupportFolderName;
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
