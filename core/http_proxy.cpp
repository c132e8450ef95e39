/*
 * Serves one HTTP proxy request on a client connection, from its head to the closing of the flow.
 * The target comes from the request line, as host and port for CONNECT or as an absolute http URI
 * for other methods, and openUpstream dials it. CONNECT then becomes a plain two-way relay, while
 * another request is rewritten and its response head too, so that the connection ends after one
 * exchange. Bytes that arrive along with a head are passed on ahead of the streaming, or they
 * would be lost.
 */
#include "core/http_proxy.h"

#include "core/core_log.h"
#include "core/outbound.h"
#include "core/relay.h"
#include "core/socks5_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorn::core {
namespace {

// Bounds the request head and the response head alike.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr auto kHeadTimeout = 20s;

// The casts matter: tolower is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Headers that describe the hop to the proxy, not the request.
bool isHopHeader(std::string_view line)
{
    for (std::string_view name : {"connection:", "proxy-connection:", "keep-alive:", "proxy-authorization:"})
        if (startsWithNoCase(line, name))
            return true;
    return false;
}

// The name must include its colon and is matched at the start of a line, so "host:" does not match
// "X-Host:" or "Hostname:".
bool hasHeader(std::string_view headerBlock, std::string_view name)
{
    std::size_t position = 0;
    while (position < headerBlock.size()) {
        std::size_t end = headerBlock.find("\r\n", position);
        if (end == std::string_view::npos)
            end = headerBlock.size();
        if (startsWithNoCase(headerBlock.substr(position, end - position), name))
            return true;
        // Skips the line break; after the last line this lands beyond the end, which ends the
        // loop.
        position = end + 2;
    }
    return false;
}

// Rewrites a head so that the hop closes after one exchange.
std::string rewriteHead(std::string_view firstLine, std::string_view headerBlock)
{
    std::string out(firstLine);
    out += "\r\n";
    std::size_t position = 0;
    while (position < headerBlock.size()) {
        std::size_t end = headerBlock.find("\r\n", position);
        if (end == std::string_view::npos)
            end = headerBlock.size();
        std::string_view line = headerBlock.substr(position, end - position);
        // An empty line would end the head early and turn the headers after it into body, so it is
        // dropped along with the hop headers.
        if (!line.empty() && !isHopHeader(line)) {
            out += line;
            out += "\r\n";
        }
        position = end + 2;
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

// Content-Length must count bytes, which size() does; each Chinese character in these texts takes
// three in UTF-8.
std::string errorResponse(int code, std::string_view reason, std::string_view text)
{
    std::string body(text);
    return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// An expired TTL is the dialer's sign for a timeout and becomes 504; other dial failures become
// 502.
std::string responseForDialError(const DialError &error)
{
    if (error.reply == socks_reply::kTtlExpired)
        return errorResponse(504, "Gateway Timeout", "连接目标超时\n");
    return errorResponse(502, "Bad Gateway", "无法连接到目标地址\n");
}

// Splits "METHOD target VERSION\r\nheaders..." into its parts.
struct RequestHead {
    std::string method, target, version;
    // Points into the text given to parseRequestHead, so that buffer must outlive the struct and
    // stay unchanged; the other parts are copies.
    std::string_view headerBlock;
};

std::optional<RequestHead> parseRequestHead(std::string_view head)
{
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last == first)
        return std::nullopt;
    RequestHead request{std::string(line.substr(0, first)),
                        std::string(line.substr(first + 1, last - first - 1)),
                        std::string(line.substr(last + 1)),
                        {}};
    if (request.version.rfind("HTTP/1.", 0) != 0 || request.target.empty())
        return std::nullopt;
    request.headerBlock = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    return request;
}

// Rewrites the response head, then streams the rest. If the upstream ends before a full head, the
// part received goes to the client unchanged, or a 502 if nothing came.
Task<void> forwardResponse(tcp::socket &upstream, tcp::socket &client)
{
    std::string head;
    auto [error, size] = co_await asio::async_read_until(upstream, asio::dynamic_buffer(head, kMaxHeadBytes),
                                                         "\r\n\r\n", asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
        if (head.empty())
            co_await asio::async_write(client, asio::buffer(errorResponse(502, "Bad Gateway", "目标服务器没有响应\n")),
                                       asio::experimental::as_tuple(asio::use_awaitable));
        else
            co_await asio::async_write(client, asio::buffer(head), asio::experimental::as_tuple(asio::use_awaitable));
        co_return;
    }
    std::string_view whole(head);
    // size includes the closing blank line, four bytes that rewriteHead adds again itself.
    std::string_view headPart = whole.substr(0, size - 4);
    std::size_t lineEnd = headPart.find("\r\n");
    std::string rewritten =
        rewriteHead(headPart.substr(0, lineEnd), lineEnd == std::string_view::npos ? "" : headPart.substr(lineEnd + 2));
    // The read may have gone past the head; these first body bytes must precede what pump reads
    // next.
    rewritten.append(whole.substr(size));
    co_await asio::async_write(client, asio::buffer(rewritten), asio::use_awaitable);
    co_await pump(upstream, client);
}

// Runs detached, so it holds the flow by shared_ptr to keep the sockets alive. A failed upload
// ends quietly here, and the response can still be forwarded.
Task<void> pumpQuietly(std::shared_ptr<Flow> flow)
{
    try {
        co_await pump(flow->client, flow->upstream);
    } catch (const std::exception &) {
    }
}

} // namespace

// Accepts "host", "host:port" and "[v6]:port", and returns the host without brackets: "[::1]:8080"
// gives "::1" and 8080. A defaultPort of 0 makes the port mandatory.
std::optional<HttpTarget> parseAuthority(std::string_view authority, std::uint16_t defaultPort)
{
    HttpTarget target;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        target.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        std::size_t colon = authority.rfind(':');
        if (colon != std::string_view::npos && authority.find(':') != colon)
            return std::nullopt; // a bare IPv6 address needs brackets
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (target.host.empty() || target.host.size() > 255)
        return std::nullopt;
    // Blanks and control characters are refused because the host may later be written into a Host
    // header.
    if (std::any_of(target.host.begin(), target.host.end(),
                    [](unsigned char c) { return c <= 0x20 || c == '/' || c == '@' || c == 0x7f; }))
        return std::nullopt;
    target.port = defaultPort;
    if (!portText.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The whole text must be a number from 1 to 65535: "80x", "0" and "65536" all fail. An
        // empty port, as in "host:", does not get here and counts as absent.
        if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
            return std::nullopt;
        target.port = static_cast<std::uint16_t>(value);
    } else if (defaultPort == 0) {
        return std::nullopt;
    }
    return target;
}

std::optional<HttpTarget> parseAbsoluteUri(std::string_view uri)
{
    constexpr std::string_view scheme = "http://";
    if (!startsWithNoCase(uri, scheme))
        return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    std::size_t pathStart = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, pathStart);
    // The last '@' is the divider, so a password containing one does not end up in the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    auto target = parseAuthority(authority, 80);
    if (!target)
        return std::nullopt;
    std::string path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
    if (auto hash = path.find('#'); hash != std::string::npos)
        path.erase(hash);
    if (path.empty() || path.front() != '/')
        path.insert(0, "/");
    target->path = std::move(path);
    return target;
}

// firstByte has already been taken off the socket, so it is put back at the front of the buffer
// before the head is read.
Task<void> serveHttpProxy(std::shared_ptr<Flow> flow, char firstByte)
{
    tcp::socket &client = flow->client;
    std::optional<Watchdog> watchdog;
    // Covers reading the head and dialling together; when time runs out, closing the sockets ends
    // the pending operation.
    watchdog.emplace(flow->strand, kHeadTimeout, [flow] { flow->closeAll(); });

    std::string buffer(1, firstByte);
    auto [error, headSize] =
        co_await asio::async_read_until(client, asio::dynamic_buffer(buffer, kMaxHeadBytes), "\r\n\r\n",
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
        // read_until reports not_found when the buffer reaches its limit without a blank line.
        // Other errors mean that the connection failed or closed, so no reply is attempted.
        if (error == asio::error::not_found)
            co_await asio::async_write(
                client, asio::buffer(errorResponse(431, "Request Header Fields Too Large", "请求头过大\n")),
                asio::experimental::as_tuple(asio::use_awaitable));
        co_return;
    }
    // head and extra are views into buffer, which must therefore stay unchanged until extra has
    // been sent.
    std::string_view head = std::string_view(buffer).substr(0, headSize - 4);
    std::string_view extra = std::string_view(buffer).substr(headSize);
    auto request = parseRequestHead(head);
    if (!request) {
        co_await asio::async_write(client, asio::buffer(errorResponse(400, "Bad Request", "请求格式不正确\n")),
                                   asio::use_awaitable);
        co_return;
    }

    bool isConnect = request->method == "CONNECT";
    // CONNECT has no default port, so "host" alone is refused and "host:443" is accepted.
    auto target = isConnect ? parseAuthority(request->target, 0) : parseAbsoluteUri(request->target);
    if (!target) {
        co_await asio::async_write(client, asio::buffer(errorResponse(400, "Bad Request", "代理请求的目标地址无效\n")),
                                   asio::use_awaitable);
        co_return;
    }
    // Carries the reply out of the handler, as co_await is not allowed inside a catch block.
    std::optional<std::string> failure;
    try {
        co_await openUpstream(*flow, target->host, target->port);
    } catch (const DialError &dialError) {
        logWarn(std::string("http proxy connect failed: ") + dialError.what());
        failure = responseForDialError(dialError);
    }
    if (failure) {
        // The watchdog may have closed the client while the dial was failing.
        if (!flow->closed)
            co_await asio::async_write(client, asio::buffer(*failure),
                                       asio::experimental::as_tuple(asio::use_awaitable));
        co_return;
    }
    // Must go before any relaying, or a transfer longer than kHeadTimeout would be cut off.
    watchdog.reset();

    if (isConnect) {
        co_await asio::async_write(
            client, asio::buffer(std::string_view("HTTP/1.1 200 Connection Established\r\n\r\n")), asio::use_awaitable);
        // A client may send its first tunnel bytes without waiting for the 200; they have to reach
        // the target before the relay starts.
        if (!extra.empty())
            co_await asio::async_write(flow->upstream, asio::buffer(extra), asio::use_awaitable);
        co_await relayBoth(client, flow->upstream);
        co_return;
    }

    std::string headers(request->headerBlock);
    // Supplies a missing Host from the target: "::1" with port 8080 gives "Host: [::1]:8080", and
    // port 80 is left out.
    if (!hasHeader(headers, "host:")) {
        bool v6 = target->host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + target->host + "]" : target->host;
        headers.insert(0, "Host: " + host + (target->port == 80 ? "" : ":" + std::to_string(target->port)) + "\r\n");
    }
    // The upstream gets the bare path in place of the absolute URI, and then any body bytes
    // already read.
    std::string forwarded = rewriteHead(request->method + " " + target->path + " " + request->version, headers);
    forwarded.append(extra);
    co_await asio::async_write(flow->upstream, asio::buffer(forwarded), asio::use_awaitable);
    // The request body streams on while the response comes back.
    asio::co_spawn(flow->strand, pumpQuietly(flow), asio::detached);
    co_await forwardResponse(flow->upstream, client);
    // The upload may still be waiting for client data; closing the sockets ends it, and its
    // reference to the flow with it.
    flow->closeAll();
}

} // namespace vorn::core
