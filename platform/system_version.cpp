/*
 * Reads the system version from the property list, as numbers or as display text. Both forms load
 * the file afresh through systemVersionKeys and fall back to the current major version when the
 * file or its ProductVersion is absent.
 */
#include "platform/system_version.h"

#include "platform/bundle.h"
#include "platform/mac_path.h"
#include "platform/numbers.h"

#include <fstream>
#include <map>
#include <sstream>

namespace vorn::platform {

std::optional<SystemVersion> parseSystemVersion(const std::string &text)
{
    // Starts from zeros because the type's own default major is 14; "12.6" thus gives 12, 6, 0.
    SystemVersion version{0, 0, 0};
    int *parts[] = {&version.major, &version.minor, &version.patch};
    std::stringstream stream(text);
    std::string part;
    size_t index = 0;
    while (index < 3 && std::getline(stream, part, '.')) {
        const auto value = parseInteger(part);
        // A bad first part gives no version, while a later one ends the parsing and keeps what was
        // read: "12.x.3" gives 12, 0, 0. A fourth part is ignored. The upper bound keeps the cast
        // to int in range.
        if (!value || *value < 0 || *value > 1000)
            return index == 0 ? std::nullopt : std::optional(version);
        *parts[index++] = static_cast<int>(*value);
    }
    // Reached with index 0 only for empty text, which yields no part at all.
    if (index == 0)
        return std::nullopt;
    return version;
}

namespace {

std::map<std::string, std::string> systemVersionKeys()
{
    std::ifstream in(macPath(kSystemVersionPlistPath));
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    return parsePlistStrings(text.str());
}

} // namespace

std::string systemVersionText()
{
    const auto keys = systemVersionKeys();
    const auto version = keys.find("ProductVersion");
    if (version == keys.end() || version->second.empty())
        return "Version " + std::to_string(kCurrentSystemMajor) + ".0";
    std::string text = "Version " + version->second;
    if (const auto build = keys.find("ProductBuildVersion"); build != keys.end() && !build->second.empty())
        text += " (Build " + build->second + ")";
    return text;
}

SystemVersion systemVersion()
{
    const auto keys = systemVersionKeys();
    const auto found = keys.find("ProductVersion");
    if (found == keys.end())
        return {};
    // Text that cannot be parsed counts as the current system, like a missing key.
    return parseSystemVersion(found->second).value_or(SystemVersion{});
}

bool isSystemAtLeast(int major)
{
    return systemVersion().major >= major;
}

} // namespace vorn::platform
