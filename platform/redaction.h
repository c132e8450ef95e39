// Keeps secrets out of the crash log and out of error reports: tokens, passwords,
// authorization values and the query part of links (sign-on links carry their
// token there) are replaced by "<redacted>" before a text is written or sent.
#pragma once

#include <string>
#include <string_view>

namespace vorn::platform {

inline constexpr const char *kRedacted = "<redacted>";

// The text with every secret-looking value replaced:
// - "key=value", "key: value" and JSON "key":"value" pairs whose key names a
//   token, password, secret, authorization, session, cookie or sign-on value;
// - "Bearer <value>" and "Basic <value>";
// - the user information, query and fragment of http and https links.
std::string redactSecrets(std::string_view text);

} // namespace vorn::platform
