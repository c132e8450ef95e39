/*
 * A single cursor moves once through the text while the JSON value is built by recursive descent.
 * parsePlist creates a Parser and calls document(), which removes the plist wrapper and hands the
 * one value inside to element(); element() calls itself for the members of dicts and arrays.
 * openTag() leaves the cursor just behind the tag and notes whether the tag closed itself, and
 * that note holds only until the next tag is opened. Malformed markup ends the parse with a
 * PlistError, so the caller gets a whole value or none.
 */
#include "macsim/plist.h"

#include <cstdlib>

namespace vorn::macsim {
namespace {

using platform::Json;

class Parser {
public:
    explicit Parser(std::string_view text) : _text(text) {}

    Json document()
    {
        skipMisc();
        const std::string tag = openTag();
        if (tag != "plist")
            throw PlistError("the document is not a property list");
        skipMisc();
        Json value = element();
        skipMisc();
        expectClose("plist");
        return value;
    }

private:
    // Whitespace, declarations and comments may alternate, so this loops until the cursor stands
    // on something else or at the end of the text.
    void skipMisc()
    {
        for (;;) {
            // The cast is needed because isspace is undefined for negative char values, which
            // bytes of UTF-8 text can be.
            while (_pos < _text.size() && std::isspace(static_cast<unsigned char>(_text[_pos])))
                ++_pos;
            // The order of the tests matters: "<!--" also begins with "<!", and the shorter test
            // would end a comment such as "<!-- a > b -->" at its inner ">".
            if (startsWith("<?"))
                skipPast("?>");
            else if (startsWith("<!--"))
                skipPast("-->");
            else if (startsWith("<!"))
                skipPast(">");
            else
                return;
        }
    }

    // The cursor never passes the end of the text, so substr cannot throw; at the end it yields an
    // empty view, which matches no prefix.
    bool startsWith(std::string_view prefix) const { return _text.substr(_pos, prefix.size()) == prefix; }

    void skipPast(std::string_view end)
    {
        const auto found = _text.find(end, _pos);
        if (found == std::string_view::npos)
            throw PlistError("unterminated markup");
        _pos = found + end.size();
    }

    // Reads "<name attr...>" or "<name/>"; remembers whether it was empty.
    std::string openTag()
    {
        if (!startsWith("<") || startsWith("</"))
            throw PlistError("expected an element");
        const auto end = _text.find('>', _pos);
        if (end == std::string_view::npos)
            throw PlistError("unterminated tag");
        std::string_view inside = _text.substr(_pos + 1, end - _pos - 1);
        _pos = end + 1;
        // For "<true/>" the inside is "true/": the flag is set and the slash is dropped, leaving
        // "true".
        _empty = !inside.empty() && inside.back() == '/';
        if (_empty)
            inside.remove_suffix(1);
        // Attributes are dropped: "plist version=..." gives "plist". Without a space the search
        // yields npos and substr takes the whole text.
        const auto space = inside.find_first_of(" \t\r\n");
        return std::string(inside.substr(0, space));
    }

    void expectClose(std::string_view name)
    {
        skipMisc();
        const std::string close = "</" + std::string(name) + ">";
        if (!startsWith(close))
            throw PlistError("expected " + close);
        _pos += close.size();
    }

    // Takes the raw characters up to the first matching close tag and moves past it. Whitespace is
    // kept and nested tags are not interpreted; only entities are decoded.
    std::string text(std::string_view name)
    {
        const std::string close = "</" + std::string(name) + ">";
        const auto end = _text.find(close, _pos);
        if (end == std::string_view::npos)
            throw PlistError("expected " + close);
        std::string raw(_text.substr(_pos, end - _pos));
        _pos = end + close.size();
        return decode(raw);
    }

    // One pass that never looks at its own output again, so "&amp;lt;" becomes the text "&lt;" and
    // not "<".
    static std::string decode(const std::string &raw)
    {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semi = raw.find(';', i);
            if (semi == std::string::npos)
                throw PlistError("bad entity");
            const std::string entity = raw.substr(i + 1, semi - i - 1);
            if (entity == "lt")
                out += '<';
            else if (entity == "gt")
                out += '>';
            else if (entity == "amp")
                out += '&';
            else if (entity == "quot")
                out += '"';
            else if (entity == "apos")
                out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                // "#x41" is read from its third character in base 16 and "#65" from its second in
                // base 10; both give 65.
                const unsigned long code = entity[1] == 'x' ? std::strtoul(entity.c_str() + 2, nullptr, 16)
                                                            : std::strtoul(entity.c_str() + 1, nullptr, 10);
                // Writes the code point as UTF-8 of one to four bytes. For example 0xE9 takes the
                // second branch and becomes 0xC3 0xA9.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | (code >> 6));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else if (code < 0x10000) {
                    out += static_cast<char>(0xE0 | (code >> 12));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xF0 | (code >> 18));
                    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
            } else
                throw PlistError("unknown entity &" + entity + ";");
            // Stops on the semicolon; the loop's own increment then steps over it.
            i = semi;
        }
        return out;
    }

    Json element()
    {
        skipMisc();
        const std::string tag = openTag();
        // The tag name is the value, so both "<true/>" and "<true></true>" are accepted.
        if (tag == "true" || tag == "false") {
            if (!_empty)
                expectClose(tag);
            return tag == "true";
        }
        if (tag == "dict") {
            Json object = Json::object();
            if (_empty)
                return object;
            for (;;) {
                skipMisc();
                if (startsWith("</dict>")) {
                    _pos += 7;
                    return object;
                }
                if (openTag() != "key")
                    throw PlistError("expected a key in a dict");
                // The flag now belongs to the key tag just opened, no longer to the dict; "<key/>"
                // is an empty key.
                const std::string key = _empty ? std::string() : text("key");
                // A repeated key overwrites the earlier value, so the last one wins.
                object[key] = element();
            }
        }
        if (tag == "array") {
            Json array = Json::array();
            if (_empty)
                return array;
            for (;;) {
                skipMisc();
                if (startsWith("</array>")) {
                    _pos += 8;
                    return array;
                }
                array.push_back(element());
            }
        }
        // What remains are leaves. Dates and data come back as their text, without base64
        // decoding.
        const std::string value = _empty ? std::string() : text(tag);
        if (tag == "string" || tag == "date" || tag == "data")
            return value;
        if (tag == "integer") {
            char *end = nullptr;
            const long long number = std::strtoll(value.c_str(), &end, 10);
            // Trailing characters, as in "12x", leave end before the terminator and are refused.
            // Empty text needs its own test, since there end already points at the terminator.
            if (value.empty() || *end != '\0')
                throw PlistError("bad integer " + value);
            return number;
        }
        if (tag == "real")
            return std::strtod(value.c_str(), nullptr);
        throw PlistError("unknown element <" + tag + ">");
    }

    // Only a view: the caller's text must outlive the parser. The strings in the result are
    // copies.
    std::string_view _text;
    size_t _pos = 0;
    bool _empty = false;
};

} // namespace

platform::Json parsePlist(std::string_view xml)
{
    return Parser(xml).document();
}

} // namespace vorn::macsim
