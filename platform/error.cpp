/*
 * Walks the cause chain of an error and builds texts for failed system calls.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace vorn::platform {

// The reference points into this error's chain and is valid only while that chain lives.
const Error &Error::root() const
{
    const Error *current = this;
    while (current->cause())
        current = current->cause();
    return *current;
}

bool Error::wraps(std::string_view text) const
{
    for (const Error *current = this; current; current = current->cause()) {
        if (current->text() == text)
            return true;
    }
    return false;
}

std::string errnoText(int errorNumber)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    std::string text = ::strerror_r(errorNumber, buffer, sizeof buffer);
    // Lowers a leading capital unless a second one follows: "No such file or directory" becomes
    // "no such file or directory", while "RPC struct is bad" stays.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error pathError(std::string_view operation, std::string_view path, int errorNumber)
{
    std::string text;
    text.append(operation).append(" ").append(path).append(": ").append(errnoText(errorNumber));
    return Error(std::move(text));
}

} // namespace vorn::platform
