#include "app/filesystem_errors.h"

#include "platform/preferences_store.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace vorn::app {
namespace {

bool isRefusalCode(const std::error_code &code)
{
    return (code.category() == std::generic_category() || code.category() == std::system_category()) &&
           (code.value() == 5 || code.value() == 13);
}

bool textSaysRefused(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string kindName = platform::preferencesErrorKindName(platform::PreferencesErrorKind::accessDenied);
    std::transform(kindName.begin(), kindName.end(), kindName.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    for (const std::string &needle : {kindName, std::string("access is denied"), std::string("access denied"),
                                      std::string("拒绝访问"), std::string("errno = 5"), std::string("errno=5")})
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

} // namespace

bool isFilesystemAccessDeniedError(const std::exception &error)
{
    if (const auto *prefs = dynamic_cast<const platform::PreferencesError *>(&error);
        prefs != nullptr && prefs->kind() == platform::PreferencesErrorKind::accessDenied)
        return true;
    if (const auto *fs = dynamic_cast<const std::filesystem::filesystem_error *>(&error);
        fs != nullptr && isRefusalCode(fs->code()))
        return true;
    if (const auto *os = dynamic_cast<const std::system_error *>(&error); os != nullptr && isRefusalCode(os->code()))
        return true;
    return textSaysRefused(error.what());
}

bool isFilesystemAccessDeniedError(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return isFilesystemAccessDeniedError(e);
    } catch (...) {
        return false;
    }
}

} // namespace vorn::app
