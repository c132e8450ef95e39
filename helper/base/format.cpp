/*
 * Builds message texts from printf-like formats and provides the quoting and list text they use.
 * formatArgs scans the format once and takes one argument per recognized verb; %q passes the text
 * through quote, which relies on utf8SequenceLength to tell printable sequences from stray bytes.
 * Mistakes in a format show up as marks in the output and not as failures.
 */
#include "helper/base/format.h"

#include "platform/numbers.h"

#include <cstdio>

namespace vorn::helper {

FormatArg::FormatArg(const std::vector<std::string> &list) : _text(listText(list)) {}

// Arguments are used from left to right and surplus ones are ignored. wrapped may be null; %w then
// only prints.
std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args,
                       std::shared_ptr<const Error> *wrapped)
{
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A lone percent sign at the very end has no verb and is copied as it is.
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // An unknown verb is copied with its percent sign and uses up no argument, so later verbs
        // keep theirs.
        if (verb != 'v' && verb != 's' && verb != 'd' && verb != 'q' && verb != 'w') {
            out.push_back('%');
            out.push_back(verb);
            continue;
        }
        if (next == args.end()) {
            // "%s %d" with the single argument "a" gives "a %!d(MISSING)".
            out.append("%!").push_back(verb);
            out.append("(MISSING)");
            continue;
        }
        const FormatArg &arg = *next++;
        switch (verb) {
        case 'q':
            out.append(quote(arg.text()));
            break;
        case 'd':
            // A text argument such as "abc" under %d is still shown, as "%!d(abc)".
            if (arg.isInteger())
                out.append(arg.text());
            else
                out.append("%!d(").append(arg.text()).append(")");
            break;
        case 'w':
            // Only the first %w that carries an error sets the cause; later ones just add text.
            if (wrapped && !*wrapped && arg.error())
                *wrapped = arg.error();
            out.append(arg.text());
            break;
        default:
            out.append(arg.text());
            break;
        }
    }
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t value = 0;
    // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only values past
    // U+10FFFF, so none of them counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms such as E0 80 80, whose value 0 is below 0x800, as well as surrogates
    // and values beyond Unicode.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string quote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\a':
                out.append("\\a");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\v':
                out.append("\\v");
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out.append(escaped);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(text, i);
        // Only the one bad byte is escaped, so scanning resumes at the next and a valid sequence
        // right after it survives.
        if (length == 0) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out.append(escaped);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    out.push_back('"');
    return out;
}

std::string listText(const std::vector<std::string> &items)
{
    // Items are joined unquoted: "a b" and "c" give "[a b c]", and an empty list gives "[]".
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.push_back(' ');
        out.append(items[i]);
    }
    out.push_back(']');
    return out;
}

std::string_view trimSpace(std::string_view text)
{
    return platform::trimBlanks(text);
}

std::string toLower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        // Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes
        // stay intact.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace vorn::helper
