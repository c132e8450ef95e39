// Where the helper's shared data directory is: the ConfigPath template with
// "%programdata%" and "%appdata%" expanded (in any letter case), cleaned.
#pragma once

#include <string>
#include <string_view>

namespace vorn::helper::buildconfig {

inline constexpr const char *kProgramDataDir = "/Library/Application Support";

// Replaces every occurrence of pattern, ignoring ASCII letter case; the text
// between matches is copied unchanged. An empty pattern changes nothing.
std::string replaceFold(std::string_view text, std::string_view pattern, std::string_view replacement);

// The template with "%programdata%" replaced by programData and then "%appdata%"
// by appData, cleaned lexically.
std::string expandConfigPath(std::string_view configPath, std::string_view programData, std::string_view appData);

// Lexical clean-up: repeated separators, "." and ".." parts, no trailing separator.
std::string cleanPath(std::string_view path);

// The user's home: the account database's entry, else HOME; empty when neither.
std::string userHomeDir();
// The user's application-support folder (home + "Library/Application Support"),
// or the machine's one without a home; under the simulated root like every Mac path.
std::string appDataDir();

} // namespace vorn::helper::buildconfig
