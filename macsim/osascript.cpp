/*
 * Runs one accepted form of AppleScript, a shell script with administrator privileges and a
 * prompt, and refuses other sources. The source is parsed into script and prompt, the prompt is
 * journaled, and the configured answer decides whether /bin/sh runs the script. Refusals and
 * script failures come back as osascript-style errors that begin with a source range.
 */
#include "macsim/osascript.h"

#include "macsim/sim_root.h"
#include "platform/mac_path.h"
#include "platform/process_runner.h"
#include "platform/sim_control.h"

#include <unistd.h>

namespace vorn::macsim {
namespace {

// Both pieces end with the opening quote of a string, so readString can start right behind them.
constexpr std::string_view kHead = "do shell script \"";
constexpr std::string_view kMiddle = " with administrator privileges with prompt \"";

// Reads an AppleScript string body up to its closing quote, starting after the
// opening one; none on a malformed escape or a missing end.
std::optional<std::string> readString(std::string_view source, size_t &pos)
{
    // On success pos stands just past the closing quote. The body a\"b" gives a"b and moves pos by
    // five.
    std::string value;
    while (pos < source.size()) {
        const char c = source[pos++];
        if (c == '"')
            return value;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (pos >= source.size())
            return std::nullopt;
        const char escaped = source[pos++];
        // Only an escaped backslash or quote is accepted; others, such as \n, make the whole
        // source malformed.
        if (escaped != '\\' && escaped != '"')
            return std::nullopt;
        value += escaped;
    }
    return std::nullopt;
}

// The range covers the whole source in bytes: a source of 20 bytes gives "0:20: ".
std::string position(std::string_view source)
{
    return "0:" + std::to_string(source.size()) + ": ";
}

} // namespace

std::optional<AdminShellScript> parseAdminShellScript(std::string_view source)
{
    if (!source.starts_with(kHead))
        return std::nullopt;
    size_t pos = kHead.size();
    auto script = readString(source, pos);
    // After a successful read pos is at most the source's size, so substr cannot throw; at the end
    // it yields an empty view, which fails the comparison.
    if (!script || source.substr(pos, kMiddle.size()) != kMiddle)
        return std::nullopt;
    pos += kMiddle.size();
    auto prompt = readString(source, pos);
    // The prompt's closing quote must be the last byte, so a source with further clauses or
    // statements is refused.
    if (!prompt || pos != source.size())
        return std::nullopt;
    return AdminShellScript{std::move(*script), std::move(*prompt)};
}

ToolResult runOsascript(const Arguments &args)
{
    if (args.size() != 2 || args[0] != "-e")
        return {1,
                {},
                "osascript: the simulated Mac runs only: osascript -e 'do shell script \"...\" with "
                "administrator privileges with prompt \"...\"'\n"};
    const std::string &source = args[1];
    const auto parsed = parseAdminShellScript(source);
    if (!parsed)
        return {1, {}, position(source) + "syntax error: A malformed or unsupported script was refused. (-2741)\n"};

    // Journaled before the answer is looked up, so a canceled or rejected prompt is recorded too.
    // One time serves as both start and end.
    const auto now = platform::sim::nowMicros();
    platform::sim::appendJournal(
        {"osascript.prompt", {parsed->prompt, parsed->script}, {}, static_cast<long>(::getpid()), now, now, 0});
    const auto settings = readSettings(platform::simRoot());
    if (settings.promptAnswer == "cancel")
        return {1, {}, position(source) + "execution error: User canceled. (-128)\n"};
    // Any answer other than cancel or accept counts as a wrong password.
    if (settings.promptAnswer != "accept")
        return {1,
                {},
                position(source) +
                    "execution error: The administrator user name or password was incorrect. (-60007)\n"};

    platform::ProcessOptions options;
    // Sets the PATH through which the script's bare command names are found.
    options.environment["PATH"] = simSearchPath(platform::simRoot());
    platform::ProcessResult result;
    try {
        result = platform::runProcess("/bin/sh", {"-c", parsed->script}, options);
    } catch (const std::system_error &error) {
        return {1, {}, position(source) + "execution error: " + error.what() + " (-1)\n"};
    }
    std::string output = result.output;
    // Strips all trailing line ends, and success adds one back: "done" with two newlines prints
    // with one, and empty output stays empty.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    if (result.succeeded())
        return {0, output.empty() ? std::string() : output + "\n", {}};
    // A run can fail with exit status 0, so 1 replaces it and a failure never looks like success.
    // A script that prints no and exits with 3 ends its message in "no (3)".
    const int status = result.exitStatus != 0 ? result.exitStatus : 1;
    return {status, {}, position(source) + "execution error: " + output + " (" + std::to_string(status) + ")\n"};
}

} // namespace vorn::macsim
