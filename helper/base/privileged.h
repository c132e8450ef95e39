// Running a command line as the helper's fallbacks do: a leading "sudo" is
// dropped when the helper already runs as root, the text is split into words by
// the shell's quoting rules (without any expansion: no variables, no command
// substitution), and the first word is run by name with the others as its
// arguments, output and errors together.
#pragma once

#include "helper/base/error.h"

#include <string>
#include <vector>

namespace vorn::helper {

// Strips every leading "sudo " when root is true; otherwise the text unchanged.
std::string privilegedCommand(const std::string &text, bool root);
// privilegedCommand for the helper's effective user.
std::string privilegedCommand(const std::string &text);

// Splits text into words: blanks, tabs and line ends separate words outside
// quotes; single quotes keep everything; double quotes keep everything but a
// backslash before ", \, $ or `, and a backslash-newline, which disappears; a
// backslash outside quotes keeps the next character. An unterminated quote or a
// trailing backslash is an error.
Result<std::vector<std::string>> splitShellWords(const std::string &text);

// Runs the command line; a split error, "empty command" or the run's failure
// is logged and returned.
MaybeError execCommand(const std::string &text);

} // namespace vorn::helper
