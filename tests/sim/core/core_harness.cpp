/*
 * Loads the core library at run time and wraps its exported C functions in C++ calls, and supplies
 * the small network clients and the UDP echo server that exercise it. A call through the wrapper
 * copies its text arguments, runs the export and passes a returned string through one helper that
 * copies and releases it. The SOCKS clients share one handshake routine built on exact reads and
 * whole writes, with receive timeouts set first so that a silent proxy cannot block them forever.
 * Failures come back as values, except when loading the library or binding the echo socket, which
 * throw.
 */
#include "tests/sim/core/core_harness.h"

#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::test {
namespace {

// Fn is deduced from the member passed in, so the symbol is cast to that member's pointer type.
// Throwing on a missing name means that a constructed LoadedCore has no null export.
template <typename Fn> void resolve(void *handle, const char *name, Fn &target)
{
    target = reinterpret_cast<Fn>(dlsym(handle, name));
    if (target == nullptr)
        throw std::runtime_error(std::string("core.dylib lacks ") + name);
}

// A writable NUL-terminated copy, as the host passes arguments.
struct Arg {
    // The copy lives as long as the Arg, so a local Arg keeps its pointer valid for the whole call
    // into the core.
    explicit Arg(const std::string &text) : data(strdup(text.c_str())) {}
    ~Arg() { std::free(data); }
    char *data;
};

// TCP may deliver fewer bytes than asked for, so this loops until size reaches 0. A closed peer,
// an error or an expired receive timeout gives false, and the bytes read so far are consumed.
bool readExactly(int fd, void *buffer, size_t size)
{
    auto *out = static_cast<char *>(buffer);
    while (size > 0) {
        ssize_t got = ::recv(fd, out, size, 0);
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string &data)
{
    // A short send counts as failure. MSG_NOSIGNAL makes a closed peer an error return instead of
    // a SIGPIPE that would end the process.
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

void setReceiveTimeout(int fd, std::chrono::milliseconds limit)
{
    timeval tv{};
    // Splits the limit because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
    // us.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Encodes a destination as a type byte, the address and the port. Numeric IPv4 and IPv6 texts are
// sent as raw bytes; other text goes out as a name for the proxy to resolve.
std::string socksAddress(const std::string &host, uint16_t port)
{
    std::string out;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out += '\x01';
        out.append(reinterpret_cast<const char *>(&v4), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        out += '\x04';
        out.append(reinterpret_cast<const char *>(&v6), 16);
    } else {
        out += '\x03';
        // The length has a single byte, so a name may have at most 255 bytes.
        out += static_cast<char>(host.size());
        out += host;
    }
    // High byte first, as the protocol wants: port 8080 is 0x1F90 and goes out as 1F, then 90.
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xff);
    return out;
}

// Greets and sends one request; answers the reply's code and bound address.
std::optional<std::pair<int, sockaddr_in>> socksRequest(int fd, uint8_t command, const std::string &host, uint16_t port)
{
    // The explicit length keeps the trailing NUL, which offers "no authentication" as the only
    // method. Without it the string would end after two bytes.
    if (!writeAll(fd, std::string("\x05\x01\x00", 3)))
        return std::nullopt;
    uint8_t choice[2];
    if (!readExactly(fd, choice, 2) || choice[1] != 0)
        return std::nullopt;
    std::string request("\x05", 1);
    request += static_cast<char>(command);
    request += '\x00';
    request += socksAddress(host, port);
    if (!writeAll(fd, request))
        return std::nullopt;
    uint8_t head[4];
    if (!readExactly(fd, head, 4))
        return std::nullopt;
    // Stays zero apart from the family and port when the proxy reports an IPv6 address, whose 16
    // bytes are read only to reach the port behind them.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    if (head[3] == 0x01) {
        if (!readExactly(fd, &bound.sin_addr, 4))
            return std::nullopt;
    } else if (head[3] == 0x04) {
        char skip[16];
        if (!readExactly(fd, skip, 16))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Stored as received, in network byte order, so the address can go straight to sendto.
    if (!readExactly(fd, &bound.sin_port, 2))
        return std::nullopt;
    return std::make_pair(static_cast<int>(head[1]), bound);
}

// libcurl may call this many times for one body. Returning anything but the full byte count would
// make it abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

} // namespace

LoadedCore::LoadedCore(const std::filesystem::path &library)
{
    _handle = dlopen(library.c_str(), RTLD_NOW);
    if (_handle == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    resolve(_handle, "Startup", _startup);
    resolve(_handle, "Request", _request);
    resolve(_handle, "SetAccessToken", _setAccessToken);
    resolve(_handle, "GetAppData", _getAppData);
    resolve(_handle, "ForceGetAppData", _forceGetAppData);
    resolve(_handle, "GetCachedAppData", _getCachedAppData);
    resolve(_handle, "Connect", _connect);
    resolve(_handle, "SetTagAndMode", _setTagAndMode);
    resolve(_handle, "Stop", _stop);
    resolve(_handle, "GetState", _getState);
    resolve(_handle, "ProbeServerLatency", _probe);
    resolve(_handle, "SetDirectDomains", _setDirectDomains);
    resolve(_handle, "SetProxyDomains", _setProxyDomains);
    resolve(_handle, "SetDirectIPs", _setDirectIPs);
    resolve(_handle, "SetProxyIPs", _setProxyIPs);
    resolve(_handle, "SetAllowLAN", _setAllowLAN);
    resolve(_handle, "OnNetworkChange", _onNetworkChange);
    resolve(_handle, "FreeCString", _free);
}

LoadedCore::~LoadedCore() = default;

// Copies before freeing, since the text belongs to the core until _free releases it. A null result
// becomes an empty string, so callers cannot tell the two apart.
std::string LoadedCore::take(char *text)
{
    if (text == nullptr)
        return {};
    std::string copy(text);
    _free(text);
    return copy;
}

void LoadedCore::startup(const std::string &appDir, const std::string &deviceInfoBase64)
{
    Arg dir(appDir), info(deviceInfoBase64);
    _startup(dir.data, info.data);
}

std::string LoadedCore::request(const std::string &method, const std::string &path,
                                const std::optional<std::string> &body)
{
    Arg m(method), p(path);
    // Built in place by emplace, so exactly one Arg owns the buffer. An absent body reaches the
    // core as a null pointer, which differs from a body that is empty text.
    std::optional<Arg> b;
    if (body)
        b.emplace(*body);
    return take(_request(m.data, p.data, b ? b->data : nullptr));
}

std::string LoadedCore::setAccessToken(const std::string &token)
{
    Arg t(token);
    return take(_setAccessToken(t.data));
}
std::string LoadedCore::getAppData()
{
    return take(_getAppData());
}
std::string LoadedCore::forceGetAppData()
{
    return take(_forceGetAppData());
}
std::string LoadedCore::getCachedAppData()
{
    return take(_getCachedAppData());
}
std::string LoadedCore::connect(const std::string &tag, const std::string &mode, int32_t port)
{
    Arg t(tag), m(mode);
    return take(_connect(t.data, m.data, port));
}
std::string LoadedCore::setTagAndMode(const std::string &tag, const std::string &mode)
{
    Arg t(tag), m(mode);
    return take(_setTagAndMode(t.data, m.data));
}
std::string LoadedCore::stop()
{
    return take(_stop());
}
std::string LoadedCore::getState()
{
    return take(_getState());
}
std::string LoadedCore::probeServerLatency(const std::string &tag)
{
    Arg t(tag);
    return take(_probe(t.data));
}
std::string LoadedCore::setDirectDomains(const std::string &json)
{
    Arg j(json);
    return take(_setDirectDomains(j.data));
}
std::string LoadedCore::setProxyDomains(const std::string &json)
{
    Arg j(json);
    return take(_setProxyDomains(j.data));
}
std::string LoadedCore::setDirectIPs(const std::string &json)
{
    Arg j(json);
    return take(_setDirectIPs(j.data));
}
std::string LoadedCore::setProxyIPs(const std::string &json)
{
    Arg j(json);
    return take(_setProxyIPs(j.data));
}
std::string LoadedCore::setAllowLAN(bool allow)
{
    return take(_setAllowLAN(allow ? 1 : 0));
}
std::string LoadedCore::onNetworkChange(const std::string &iface)
{
    Arg i(iface);
    return take(_onNetworkChange(i.data));
}

std::filesystem::path bundledCorePath()
{
    return bundleDir() / "Contents" / "Frameworks" / "core.dylib";
}

// Three bytes make four characters: "Man" is 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give
// "TWFu". Empty text gives an empty string.
std::string base64(const std::string &text)
{
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two
    // bytes.
    for (; i + 2 < text.size(); i += 3) {
        // The uint8_t casts stop bytes above 127, common in UTF-8, from being sign-extended over
        // their neighbours.
        uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += alphabet[(v >> shift) & 63];
    }
    // One or two bytes are left over and padding fills the group to four: "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    if (size_t rest = text.size() - i; rest > 0) {
        uint32_t v = uint8_t(text[i]) << 16;
        if (rest == 2)
            v |= uint8_t(text[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool waitFor(const std::function<bool()> &predicate, std::chrono::milliseconds limit)
{
    return waitUntil(predicate, limit, std::chrono::milliseconds(20));
}

UdpEcho::UdpEcho()
{
    _fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one, and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        throw std::runtime_error("udp echo cannot bind");
    socklen_t length = sizeof address;
    ::getsockname(_fd.get(), reinterpret_cast<sockaddr *>(&address), &length);
    _port = ntohs(address.sin_port);
    // Started last, once _fd and _port are set, because the thread uses the socket at once.
    _thread = std::thread([this] {
        char buffer[65536];
        while (_running) {
            pollfd entry{_fd.get(), POLLIN, 0};
            // The 50 ms limit lets the loop look at _running again, so the destructor waits only
            // briefly when no traffic comes.
            if (::poll(&entry, 1, 50) <= 0)
                continue;
            sockaddr_storage sender{};
            // recvfrom overwrites this with the real address size, so it is set anew for each
            // datagram.
            socklen_t senderLength = sizeof sender;
            ssize_t got =
                ::recvfrom(_fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
            // An empty datagram gets no answer.
            if (got > 0)
                ::sendto(_fd.get(), buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&sender),
                         senderLength);
        }
    });
}

// The join must come before the members are destroyed, as the thread still polls _fd until it sees
// the flag.
UdpEcho::~UdpEcho()
{
    _running = false;
    _thread.join();
}

FetchResult fetch(const std::string &url, const std::string &proxy, bool tunnel)
{
    FetchResult result;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Setting this takes the place of a no_proxy variable in the environment, which could send
    // loopback URLs past the proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps libcurl from using signals for its timeouts, which suits a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    CURLcode code = curl_easy_perform(curl);
    result.ok = code == CURLE_OK;
    if (!result.ok)
        result.error = curl_easy_strerror(code);
    // Read after failures too: status stays 0 if no response arrived, and body may hold the part
    // received before the failure.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_cleanup(curl);
    return result;
}

// The caller owns the returned descriptor and must close it.
int connectLoopback(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool portAcceptsConnections(uint16_t port)
{
    int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int socksConnect(uint16_t proxyPort, const std::string &host, uint16_t port)
{
    int fd = connectLoopback(proxyPort);
    if (fd < 0)
        return -1;
    // Limits each receive of the handshake, and stays set on the descriptor handed to the caller.
    setReceiveTimeout(fd, std::chrono::seconds(10));
    auto reply = socksRequest(fd, 0x01, host, port);
    if (!reply || reply->first != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> socksUdpRoundTrip(uint16_t proxyPort, const std::string &host, uint16_t port,
                                             const std::string &payload)
{
    // The association lasts only as long as this TCP connection, so it is closed after the answer
    // has been read.
    int control = connectLoopback(proxyPort);
    if (control < 0)
        return std::nullopt;
    setReceiveTimeout(control, std::chrono::seconds(10));
    // An address and port of zero tell the proxy that the client's sending address is not known
    // yet.
    auto reply = socksRequest(control, 0x03, "0.0.0.0", 0);
    std::optional<std::string> answer;
    if (reply && reply->first == 0) {
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        setReceiveTimeout(udp, std::chrono::seconds(5));
        // Two reserved bytes and fragment number 0, ahead of the destination and the payload.
        std::string datagram("\x00\x00\x00", 3);
        datagram += socksAddress(host, port);
        datagram += payload;
        sockaddr_in relay = reply->second;
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        char buffer[65536];
        // The payload starts at 10: 3 prefix bytes, 1 type byte, 4 address bytes and 2 port bytes.
        // A 12-byte datagram thus yields a 2-byte answer, and a 10-byte one an empty text rather
        // than nothing.
        ssize_t got = ::recv(udp, buffer, sizeof buffer, 0);
        // The reply carries the sender as an IPv4 header here: 10 bytes.
        if (got >= 10 && buffer[3] == 0x01)
            answer = std::string(buffer + 10, static_cast<size_t>(got) - 10);
        ::close(udp);
    }
    ::close(control);
    return answer;
}

// Waits until the socket is readable, then tries one byte: 0 means an orderly close, a negative
// result an error such as a reset. Waiting data means still open, and that one byte is consumed.
bool closedByPeer(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

} // namespace vorn::test
