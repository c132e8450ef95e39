/*
 * Cuts a command line into words itself, rather than handing the text to a shell, and runs the
 * result. execCommand() lets privilegedCommand() drop a leading sudo, splitShellWords() then makes
 * the words, and runTool() gets the first as the tool and the others as its arguments. A failure
 * at any step comes back as an error, success as an empty result.
 */
#include "helper/base/privileged.h"

#include "helper/base/format.h"
#include "helper/base/log.h"
#include "helper/base/tools.h"

#include <unistd.h>

namespace vorn::helper {

std::string privilegedCommand(const std::string &text, bool root)
{
    if (!root)
        return text;
    std::string command = text;
    // Loops so that a repeated prefix goes too: "sudo sudo ip" becomes "ip". The blank belongs to
    // the match, so "sudoedit x" stays whole.
    while (command.starts_with("sudo "))
        command.erase(0, 5);
    return command;
}

std::string privilegedCommand(const std::string &text)
{
    return privilegedCommand(text, ::geteuid() == 0);
}

Result<std::vector<std::string>> splitShellWords(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: a bare pair of quotes gives an empty argument, a run of
    // blanks gives none.
    bool inWord = false;
    enum class Quote { None, Single, Double } quote = Quote::None;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (quote) {
        case Quote::Single:
            if (c == '\'')
                quote = Quote::None;
            else
                word.push_back(c);
            break;
        case Quote::Double:
            if (c == '"') {
                // A closing quote does not end the word, so a"b c"d gives the single word ab cd.
                quote = Quote::None;
            } else if (c == '\\' && i + 1 < text.size() &&
                       (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`' ||
                        text[i + 1] == '\n')) {
                if (text[++i] != '\n')
                    word.push_back(text[i]);
            } else {
                word.push_back(c);
            }
            break;
        case Quote::None:
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (inWord)
                    words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word starts.
                word.clear();
                inWord = false;
            } else if (c == '\\') {
                if (i + 1 >= text.size())
                    return Error("trailing backslash");
                if (text[++i] != '\n') {
                    word.push_back(text[i]);
                    inWord = true;
                }
            } else if (c == '\'' || c == '"') {
                quote = c == '\'' ? Quote::Single : Quote::Double;
                inWord = true;
            } else {
                word.push_back(c);
                inWord = true;
            }
            break;
        }
    }
    if (quote != Quote::None)
        return Error("unterminated quote");
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

MaybeError execCommand(const std::string &text)
{
    const std::string command = privilegedCommand(text);
    const auto words = splitShellWords(command);
    if (!words) {
        logf("[tun2socks] parse command %q: %v", command, words.error());
        return words.error();
    }
    // Blank text splits into no words without an error, and front() below needs at least one.
    if (words->empty())
        return Error("empty command");
    const auto run = runTool(words->front(), std::vector<std::string>(words->begin() + 1, words->end()));
    if (!run.ok()) {
        logf("[tun2socks] exec failed: %s: %v (%s)", command, *run.error, trimSpace(run.output));
        return run.error;
    }
    return std::nullopt;
}

} // namespace vorn::helper
