/*
 * Checks and repairs UTF-8 and quotes text for a shell. Both UTF-8 functions step over ASCII bytes
 * themselves and hand other bytes to sequenceAt, which reports the expected length and how much of
 * it is well formed; one stops at the first fault, the other replaces it and goes on.
 */
#include "platform/text_forms.h"

namespace vorn::platform {
namespace {

// The sequence that starts at s[i] (a byte of 0x80 or above): its full length
// (0 when the byte starts none) and how many of its bytes are well formed.
struct Sequence {
    size_t length = 0;
    // Starts at 1 to count the lead byte, even one that begins no sequence, so a caller stepping
    // by it moves forward.
    size_t valid = 1;
};

Sequence sequenceAt(const unsigned char *s, size_t n, size_t i)
{
    const unsigned char lead = s[i];
    // Length and the allowed range of the second byte (Unicode table 3-7).
    Sequence sequence;
    // Only the second byte has narrower limits: after E0 and F0 they exclude overlong forms, after
    // ED surrogates, after F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        sequence.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        sequence.length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        sequence.length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    // Stops at the end of the input as well, so a cut-off sequence has valid below length.
    while (sequence.valid < sequence.length && i + sequence.valid < n) {
        const unsigned char c = s[i + sequence.valid];
        const unsigned char lo = sequence.valid == 1 ? low : 0x80;
        const unsigned char hi = sequence.valid == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            break;
        ++sequence.valid;
    }
    return sequence;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const auto sequence = sequenceAt(s, bytes.size(), i);
        if (sequence.length == 0 || sequence.valid != sequence.length)
            return false;
        i += sequence.length;
    }
    return true;
}

std::string repairUtf8(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    while (i < bytes.size()) {
        if (s[i] < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        const auto sequence = sequenceAt(s, bytes.size(), i);
        if (sequence.length != 0 && sequence.valid == sequence.length)
            out.append(bytes.substr(i, sequence.length));
        else
            out.append(replacement);
        // Skips only the well-formed start of a bad sequence. E2 82 41 has length 3 but valid 2,
        // so it becomes one U+FFFD followed by "A"; F0 80 80 fails at its second byte and gives
        // three.
        i += sequence.valid;
    }
    return out;
}

std::string shellQuote(std::string_view text)
{
    std::string out = "'";
    for (const char c : text) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        // Empty text gives '', still one word.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace vorn::platform
