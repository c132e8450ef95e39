// The stand-in of /usr/bin/osascript. It accepts exactly one form,
//   osascript -e 'do shell script "SCRIPT" with administrator privileges with prompt "PROMPT"'
// with AppleScript's string escapes \\ and \" and no other (so quoting bugs of
// the caller fail loudly), records the prompt and the script in the journal
// (tool "osascript.prompt"), and answers as the root's settings say: accept
// (run SCRIPT with /bin/sh and mirror its status), cancel ("User canceled.
// (-128)", status 1) or fail.
#pragma once

#include "macsim/tool_result.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorn::macsim {

struct AdminShellScript {
    std::string script;
    std::string prompt;
};

// The script and prompt of the one accepted form; none for anything else.
std::optional<AdminShellScript> parseAdminShellScript(std::string_view source);

ToolResult runOsascript(const Arguments &args);

} // namespace vorn::macsim
