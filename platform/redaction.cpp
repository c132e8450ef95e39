/*
 * Runs a text through a fixed, ordered list of regular expressions, each working on the result of
 * the one before, so later patterns meet the markers that earlier ones left.
 */
#include "platform/redaction.h"

#include <regex>

namespace vorn::platform {
namespace {

struct Rule {
    std::regex pattern;
    // A format string in which $1 puts back the captured part, so the text still shows what was
    // removed.
    const char *replacement;
};

// The patterns are compiled once, on the first call; later calls share the constant table.
const std::vector<Rule> &rules()
{
    using std::regex_constants::ECMAScript;
    using std::regex_constants::icase;
    static const std::vector<Rule> table = {
        // Links: keep scheme, host and path; drop user information, query and fragment.
        {std::regex(R"((https?://[^\s?#"'<>]*)[?#][^\s"'<>]*)", ECMAScript | icase), "$1?<redacted>"},
        {std::regex(R"((https?://)[^\s/@"'<>]+@)", ECMAScript | icase), "$1<redacted>@"},
        {std::regex(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)", ECMAScript | icase), "$1 <redacted>"},
        // Quoted JSON-style pairs: "access_token": "value".
        {std::regex(
             R"re((["'][\w.-]*(?:token|passw|secret|auth|session|cookie|sso|credential)[\w.-]*["']\s*:\s*)(?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^\s,;}\]]+))re",
             ECMAScript | icase),
         "$1\"<redacted>\""},
        // Bare pairs: token=value, password: value.
        {std::regex(
             R"re(\b([\w.-]*(?:token|passw|secret|auth|session|cookie|sso|credential)[\w.-]*\s*[=:]\s*)(?!<redacted>)(?:"(?:[^"\\]|\\.)*"|[^\s,;&}\]"]+))re",
             ECMAScript | icase),
         "$1<redacted>"},
    };
    return table;
}

} // namespace

std::string redactSecrets(std::string_view text)
{
    std::string result(text);
    // In "Authorization: Bearer abc" the Bearer rule replaces abc, then the last rule takes the
    // word Bearer for the value and replaces it too.
    for (const auto &rule : rules())
        result = std::regex_replace(result, rule.pattern, rule.replacement);
    return result;
}

} // namespace vorn::platform
