/*
 * Turns a ConfigPath template into a clean path and finds the user folder that the template may
 * name. expandConfigPath() replaces the two placeholders through replaceFold() and hands the
 * result to cleanPath(), which works on the text alone and does not touch the disk. appDataDir()
 * builds on userHomeDir() and maps its result through macPath().
 */
#include "helper/buildconfig/config_path.h"

#include "platform/mac_path.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vorn::helper::buildconfig {
namespace {

char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool matchesFold(std::string_view text, size_t at, std::string_view pattern)
{
    // Checked first so that the loop below stays inside text near its end.
    if (at + pattern.size() > text.size())
        return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (foldAscii(text[at + i]) != foldAscii(pattern[i]))
            return false;
    }
    return true;
}

} // namespace

std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    if (pattern.empty())
        return std::string(text);
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < text.size();) {
        if (matchesFold(text, i, pattern)) {
            // copied marks the end of the last match, so only the text since then is added. The
            // scan goes on behind the match, and replacements are not searched again.
            out.append(text.substr(copied, i - copied)).append(replacement);
            i += pattern.size();
            copied = i;
        } else {
            ++i;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            // ".." removes the part before it; one that has none stays in a relative path and is
            // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.push_back('/');
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

std::string expandConfigPath(std::string_view configPath, std::string_view programData, std::string_view appData)
{
    std::string expanded = replaceFold(configPath, "%programdata%", programData);
    // This second pass also scans the text that programData put in.
    expanded = replaceFold(expanded, "%appdata%", appData);
    return cleanPath(expanded);
}

std::string userHomeDir()
{
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    // A zero result with found null means no such user, so both are checked. pw_dir points into
    // buffer, so it is returned as a string copy.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    return {};
}

std::string appDataDir()
{
    const std::string home = userHomeDir();
    if (home.empty())
        return platform::macPath(kProgramDataDir).string();
    return platform::macPath(home + "/Library/Application Support").string();
}

} // namespace vorn::helper::buildconfig
