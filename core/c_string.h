// Strings handed out by the exports: malloc'd copies that the caller gives back
// through FreeCString. Never a pointer into memory the core still uses.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vorn::core {

inline char *copyOut(std::string_view text)
{
    char *out = static_cast<char *>(std::malloc(text.size() + 1));
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

} // namespace vorn::core
