// Parsing of the engine's configuration values; see engine.h.
#include "helper/engine/engine.h"

#include <charconv>

namespace vorn::helper::engine {

// Matches the exact lower-case word; anything else, an empty string included, gives nullopt, which
// prepare() turns into a failed start.
std::optional<LogLevel> parseLogLevel(std::string_view word)
{
    static const std::pair<std::string_view, LogLevel> levels[] = {
        {"debug", LogLevel::Debug},     {"info", LogLevel::Info},   {"warn", LogLevel::Warning},
        {"warning", LogLevel::Warning}, {"error", LogLevel::Error}, {"silent", LogLevel::Silent},
    };
    for (const auto &[name, level] : levels)
        if (name == word)
            return level;
    return std::nullopt;
}

// Sizes are bytes or binary units, from 1 to 1 GiB: "4m" gives 4 * 1048576 = 4194304. Empty text
// gives 0, which openListener() takes as no send size to set.
std::optional<uint64_t> parseBufferSize(std::string_view text)
{
    if (text.empty())
        return 0;
    uint64_t unit = 1;
    switch (text.back()) {
    case 'k':
    case 'K':
        unit = 1ull << 10;
        break;
    case 'm':
    case 'M':
        unit = 1ull << 20;
        break;
    case 'g':
    case 'G':
        unit = 1ull << 30;
        break;
    default:
        break;
    }
    if (unit != 1)
        text.remove_suffix(1);
    // A lone suffix such as "k" is empty by now and refused. Ten digits are enough for 1 GiB in
    // plain bytes (1073741824).
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The end check refuses trailing characters, as in "12x"; a written 0 is refused too, so 0
    // comes only from empty text.
    if (error != std::errc() || end != text.data() + text.size() || number == 0)
        return std::nullopt;
    // Dividing the limit keeps the product below from overflowing: with "m" the largest number is
    // 1024. The result also fits the int that setsockopt takes.
    if (number > (1ull << 30) / unit)
        return std::nullopt;
    return number * unit;
}

std::optional<ProxyAddress> parseProxyUrl(std::string_view url, std::string *error)
{
    auto fail = [&](const std::string &reason) -> std::optional<ProxyAddress> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    constexpr std::string_view scheme = "socks5://";
    if (url.substr(0, scheme.size()) != scheme)
        return fail("proxy URL must start with socks5://");
    std::string_view rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find_first_of("@/?#") != std::string_view::npos)
        return fail("proxy URL may hold only host and port");
    ProxyAddress out;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        // For "[::1]:1080" the bracket closes at 4, so the host is "::1" and the port text starts
        // at 6.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return fail("proxy URL has a malformed IPv6 host");
        out.host = std::string(rest.substr(1, close - 1));
        portText = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        // A second colon means an IPv6 host without brackets, where the port could not be told
        // apart.
        if (colon == std::string_view::npos || rest.find(':') != colon)
            return fail("proxy URL needs host:port");
        out.host = std::string(rest.substr(0, colon));
        portText = rest.substr(colon + 1);
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The range check makes the narrowing to uint16_t below lossless.
    if (out.host.empty() || portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port == 0 || port > 65535)
        return fail("proxy URL needs a host and a port from 1 to 65535");
    out.port = uint16_t(port);
    return out;
}

} // namespace vorn::helper::engine
