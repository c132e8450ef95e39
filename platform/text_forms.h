// Text checks and forms shared by every program: UTF-8 well-formedness and its
// repair, and the single-quoted shell word.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence).
bool isValidUtf8(std::string_view bytes);

// Replaces every ill-formed UTF-8 sequence with U+FFFD (one per maximal
// ill-formed subpart, as Unicode recommends).
std::string repairUtf8(std::string_view bytes);

// The text as one shell word: in single quotes, an inner single quote written
// as '\''. Nothing in it is expanded by a POSIX shell.
std::string shellQuote(std::string_view text);

} // namespace vorn::platform
