/*
 * Turns messages and exceptions into Sentry envelopes and posts them with libcurl from one
 * background thread. A capture builds its JSON under _mutex, releases it and hands the text to
 * enqueue, which locks again and wakes run; run pops one event at a time and calls send without
 * the lock. A parsed _dsn is what marks reporting as on, so init must succeed before a capture
 * yields an id. A 429 answer sets _rateLimitedUntil, which both enqueue and run consult. init,
 * close and the destructor go through stopSender, which aborts the transfer in flight and joins
 * the thread.
 */
#include "platform/sentry_client.h"

#include "platform/debug_log.h"
#include "platform/redaction.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <ctime>
#include <random>
#include <sstream>

namespace vorn::platform::sentry {
namespace {

using json = nlohmann::ordered_json;

constexpr const char *kClientName = "vorn-sentry/1.0.0";
constexpr const char *kSdkName = "vorn.sentry";
constexpr const char *kSdkVersion = "1.0.0";
constexpr auto kDefaultRetryAfter = std::chrono::seconds(60);

// UTC with milliseconds. strftime has no field for fractions, so they are appended by hand, padded
// to three digits: 7 ms becomes ".007Z".
std::string rfc3339Now()
{
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[40];
    const auto length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    char result[48];
    std::snprintf(result, sizeof result, "%.*s.%03dZ", static_cast<int>(length), buffer, static_cast<int>(millis));
    return result;
}

// Matches the exact lower-case name, the bracketed IPv6 form, or a dotted IPv4 address whose top
// byte is 127. inet_pton resolves no names, so a host name that merely begins with "127." does not
// pass.
bool isLoopbackHost(const std::string &host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// curl_global_init must run before the sender thread uses curl; call_once keeps repeated init
// calls, also from several clients, down to one.
void ensureCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Without a write callback curl prints the body to standard output. Returning less than the full
// size would make curl fail the transfer.
size_t discardBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

// Stays empty when the answer has no Retry-After in whole seconds; send then falls back to
// kDefaultRetryAfter.
struct HeaderCapture {
    std::optional<long> retryAfterSeconds;
};

// Curl calls this once per header line, with text that is not null-terminated. Header names are
// case-insensitive, hence the lowered copy of the first 12 characters.
size_t readHeader(char *data, size_t size, size_t count, void *user)
{
    const std::string_view line(data, size * count);
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size()) {
        std::string lower(line.substr(0, name.size()));
        for (auto &ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == name) {
            auto value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            long seconds = 0;
            // from_chars stops at the line's trailing CR, so "120\r\n" gives 120. The date form of
            // the header starts with a letter, fails here and leaves the capture empty.
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (error == std::errc() && end != value.data())
                static_cast<HeaderCapture *>(user)->retryAfterSeconds = seconds;
        }
    }
    return size * count;
}

// A non-zero result makes curl end the transfer with an error. It runs inside curl_easy_perform
// without _mutex, which is why the flag is atomic.
int abortWhenStopping(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<std::atomic<bool> *>(user)->load() ? 1 : 0;
}

json framesFromText(std::string_view stackTrace)
{
    // Sentry lists frames outermost first; printed traces start with the innermost.
    json frames = json::array();
    // Each non-blank line becomes one frame, the whole line serving as its function name. Lines a,
    // b, c come out as frames c, b, a.
    std::vector<std::string> lines;
    std::istringstream in{std::string(stackTrace)};
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos)
            lines.push_back(line);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        frames.push_back({{"function", *it}});
    return frames;
}

} // namespace

const char *levelName(Level level)
{
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "error";
    case Level::Fatal:
        return "fatal";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "error";
}

// Two 64-bit numbers, each zero-padded to 16 digits, plus the terminator fill the 33 bytes. The
// generator is shared by all callers and is not thread-safe, so it has its own mutex.
std::string newEventId()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard lock(mutex);
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return buffer;
}

// Cuts the text from left to right into scheme, key, host with port, and path with project, then
// checks the characters of the parts. The scheme rule comes last because isLoopback needs the
// host.
std::optional<Dsn> Dsn::parse(std::string_view text, bool allowLoopbackHttp)
{
    Dsn dsn;
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    dsn.scheme = std::string(text.substr(0, schemeEnd));
    for (auto &ch : dsn.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto rest = text.substr(schemeEnd + 3);

    const auto at = rest.find('@');
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    auto userInfo = rest.substr(0, at);
    // A legacy secret key after ':' is ignored: it is not needed and never sent.
    dsn.publicKey = std::string(userInfo.substr(0, userInfo.find(':')));
    rest = rest.substr(at + 1);

    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto hostPort = rest.substr(0, slash);
    auto pathAndProject = rest.substr(slash); // "/.../project"
    // Trailing slashes go first so that the last segment is the project: "/a/42/" gives path "/a"
    // and project "42", and "/42" gives an empty path. A lone "/" leaves an empty project, refused
    // below.
    while (pathAndProject.size() > 1 && pathAndProject.back() == '/')
        pathAndProject.remove_suffix(1);
    const auto lastSlash = pathAndProject.rfind('/');
    dsn.projectId = std::string(pathAndProject.substr(lastSlash + 1));
    dsn.path = std::string(pathAndProject.substr(0, lastSlash));

    // An IPv6 host keeps its brackets, both for the URL and so that its inner colons are not taken
    // for the port separator. Either branch leaves hostPort empty or holding what follows the
    // host.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        dsn.host = std::string(hostPort.substr(0, close + 1));
        hostPort = hostPort.substr(close + 1);
    } else {
        const auto colon = hostPort.find(':');
        dsn.host = std::string(hostPort.substr(0, colon));
        hostPort = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon);
    }
    if (!hostPort.empty()) {
        if (hostPort.front() != ':')
            return std::nullopt;
        hostPort.remove_prefix(1);
        unsigned port = 0;
        const auto [end, error] = std::from_chars(hostPort.data(), hostPort.data() + hostPort.size(), port);
        // The whole remainder must be a number from 1 to 65535: "80x", "0", "65536" and a bare
        // colon are all refused.
        if (error != std::errc() || end != hostPort.data() + hostPort.size() || port == 0 || port > 65535)
            return std::nullopt;
        dsn.port = static_cast<uint16_t>(port);
    }

    // These parts are pasted into the URL and the auth header unescaped, so empty values and
    // characters with a meaning there are refused.
    const auto isToken = [](const std::string &value, auto allowed) {
        return !value.empty() && std::all_of(value.begin(), value.end(), allowed);
    };
    if (!isToken(dsn.publicKey, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }) ||
        !isToken(dsn.projectId, [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; }) ||
        !isToken(dsn.host, [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '-' || ch == ':' ||
                   ch == '[' || ch == ']';
        }))
        return std::nullopt;
    // A "?" or "#" would end the path early and turn the appended "/api/..." into a query or
    // fragment.
    for (char ch : dsn.path)
        if (std::isspace(static_cast<unsigned char>(ch)) || ch == '?' || ch == '#')
            return std::nullopt;

    if (dsn.scheme == "https")
        return dsn;
    if (dsn.scheme == "http" && allowLoopbackHttp && dsn.isLoopback())
        return dsn;
    return std::nullopt;
}

bool Dsn::isLoopback() const
{
    return isLoopbackHost(host);
}

// With path "/a" and project "42" the URL ends in "/a/api/42/envelope/"; the path brings its own
// leading slash or is empty.
std::string Dsn::envelopeUrl() const
{
    std::string url = scheme + "://" + host;
    if (port)
        url += ":" + std::to_string(*port);
    return url + path + "/api/" + projectId + "/envelope/";
}

std::string Dsn::authHeader() const
{
    return std::string("Sentry sentry_version=7, sentry_key=") + publicKey + ", sentry_client=" + kClientName;
}

Client::Client() = default;

Client::~Client()
{
    std::unique_lock lock(_mutex);
    stopSender(lock);
}

Client &Client::instance()
{
    static Client client;
    return client;
}

// Expects the lock held and returns with it held, but releases it during the join: the sender
// needs _mutex to finish its round, so joining under the lock would deadlock. The flags are reset
// only after the join, ready for a new thread. Events cleared here are not counted in the stats;
// waiting flush calls are woken.
void Client::stopSender(std::unique_lock<std::mutex> &lock)
{
    _stopping = true;
    _abort = true;
    _queue.clear();
    _wake.notify_all();
    if (_thread.joinable()) {
        auto thread = std::move(_thread);
        lock.unlock();
        thread.join();
        lock.lock();
    }
    _stopping = false;
    _abort = false;
    _sending = false;
    _idle.notify_all();
}

// May be called again at any time: the old sender is stopped first, and the rate limit is
// forgotten while the stats carry on. Both false answers leave _dsn empty, so captures then return
// an empty id.
bool Client::init(Options options)
{
    std::unique_lock lock(_mutex);
    stopSender(lock);
    _dsn.reset();
    _rateLimitedUntil = {};
    _options = std::move(options);
    if (_options.dsn.empty())
        return false;
    _dsn = Dsn::parse(_options.dsn, _options.allowLoopbackHttp);
    if (!_dsn) {
        // The DSN itself is not printed: it holds the project's key.
        debugLog("[Sentry] reporting off: the DSN is malformed or not https");
        return false;
    }
    ensureCurl();
    // The new thread blocks on _mutex until this method returns and releases it.
    _thread = std::thread([this] { run(); });
    return true;
}

void Client::close()
{
    std::unique_lock lock(_mutex);
    stopSender(lock);
    _dsn.reset();
    _options = Options{};
}

bool Client::isEnabled() const
{
    std::lock_guard lock(_mutex);
    return _dsn.has_value();
}

Stats Client::stats() const
{
    std::lock_guard lock(_mutex);
    return _stats;
}

namespace {

// Called with Client's _mutex held, since options is the client's own _options. An empty release
// is left out rather than sent as an empty text.
json baseEvent(const std::string &eventId, Level level, const Options &options, const Tags &tags)
{
    json event = {
        {"event_id", eventId},
        {"timestamp", rfc3339Now()},
        {"platform", "native"},
        {"level", levelName(level)},
        {"environment", options.environment},
        {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}},
    };
    if (!options.release.empty())
        event["release"] = options.release;
    json allTags = json::object();
    for (const auto &[key, value] : options.tags)
        allTags[key] = redactSecrets(value);
    // Runs after the options' tags, so a tag given with the call replaces a configured one of the
    // same key.
    for (const auto &[key, value] : tags)
        allTags[key] = redactSecrets(value);
    if (!allTags.empty())
        event["tags"] = std::move(allTags);
    return event;
}

} // namespace

std::string Client::captureMessage(std::string_view message, Level level, const Tags &tags)
{
    std::unique_lock lock(_mutex);
    if (!_dsn)
        return {};
    const auto id = newEventId();
    auto event = baseEvent(id, level, _options, tags);
    event["message"] = {{"formatted", redactSecrets(message)}};
    // enqueue locks the same non-recursive mutex, so it must be released first. Reporting may be
    // closed in between, which is why enqueue checks _dsn again.
    lock.unlock();
    // The replace handler substitutes invalid UTF-8; the default handler would throw out of the
    // capture.
    return enqueue(id, event.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Client::captureException(std::string_view type, std::string_view value, std::string_view stackTrace,
                                     Level level, const Tags &tags)
{
    std::unique_lock lock(_mutex);
    if (!_dsn)
        return {};
    const auto id = newEventId();
    auto event = baseEvent(id, level, _options, tags);
    json exception = {{"type", type.empty() ? std::string("Error") : std::string(type)},
                      {"value", redactSecrets(value)}};
    // Redaction gets the whole trace before it is split into frames, not line by line.
    if (!stackTrace.empty())
        exception["stacktrace"] = {{"frames", framesFromText(redactSecrets(stackTrace))}};
    event["exception"] = {{"values", json::array({exception})}};
    lock.unlock();
    return enqueue(id, event.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Client::enqueue(std::string eventId, std::string eventJson)
{
    std::lock_guard lock(_mutex);
    if (!_dsn)
        return {};
    // The newcomer is refused and the waiting events stay. With the default limit of 30, the 31st
    // waiting event is dropped; the one being sent has already left the queue and does not count.
    if (_queue.size() >= _options.maxQueuedEvents || std::chrono::steady_clock::now() < _rateLimitedUntil) {
        ++_stats.dropped;
        return {};
    }
    const json header = {{"event_id", eventId}, {"sent_at", rfc3339Now()}};
    const json item = {{"type", "event"}, {"length", eventJson.size()}, {"content_type", "application/json"}};
    // An envelope is three lines: header, item header, payload. The length is the payload's byte
    // count without the final newline, and the compact dump holds no raw line breaks.
    std::string envelope = header.dump() + "\n" + item.dump() + "\n" + eventJson + "\n";
    _queue.push_back({eventId, std::move(envelope)});
    ++_stats.captured;
    _wake.notify_all();
    return eventId;
}

// _sending is tested too, because run takes an event off the queue before sending it. With
// reporting off nothing is queued, so the answer is true at once.
bool Client::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_mutex);
    return _idle.wait_for(lock, timeout, [this] { return _queue.empty() && !_sending; });
}

void Client::run()
{
    std::unique_lock lock(_mutex);
    while (true) {
        _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
        if (_stopping)
            return;
        auto event = std::move(_queue.front());
        _queue.pop_front();
        _sending = true;
        // The transfer can take as long as the request timeout; without the lock, captures can go
        // on queueing meanwhile.
        lock.unlock();
        const bool ok = send(event);
        lock.lock();
        _sending = false;
        if (ok)
            ++_stats.sent;
        else
            ++_stats.failed;
        // The limit may have been set by the send just done. With four events waiting, a 429 adds
        // one to failed and four to dropped, though those four were already counted as captured.
        if (std::chrono::steady_clock::now() < _rateLimitedUntil) {
            _stats.dropped += _queue.size();
            _queue.clear();
        }
        if (_queue.empty())
            _idle.notify_all();
    }
}

// Runs on the sender thread without _mutex. It copies what it needs from _dsn and _options under a
// short lock, so the transfer does not touch them.
bool Client::send(const Pending &event)
{
    std::string url;
    std::string auth;
    std::chrono::milliseconds timeout;
    bool allowHttp = false;
    {
        std::lock_guard lock(_mutex);
        if (!_dsn)
            return false;
        url = _dsn->envelopeUrl();
        auth = "X-Sentry-Auth: " + _dsn->authHeader();
        timeout = _options.requestTimeout;
        allowHttp = _dsn->scheme == "http";
    }

    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return false;
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.c_str());
    HeaderCapture capture;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowHttp ? "http" : "https");
    // A redirect is not followed, so the auth header goes to the configured host alone and a 3xx
    // answer counts as failed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying the data, so the event must outlive
    // curl_easy_perform; run holds it in a local variable.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, event.envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(event.envelope.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Connecting gets at most 5 s of the total: 10000 ms gives 5000, while 3000 ms stays 3000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long>(timeout.count(), 5000)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &capture);
    // Curl calls the progress function only when NOPROGRESS is 0; without this line stopSender
    // would wait out the timeout.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &_abort);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The list is in use until the transfer ends, so it is freed only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    // Covers transport errors and an abort by stopSender. HTTP error codes still arrive as
    // CURLE_OK and are sorted out by status below.
    if (result != CURLE_OK) {
        debugLog(std::string("[Sentry] send failed: ") + curl_easy_strerror(result));
        return false;
    }
    if (status == 429) {
        const auto wait =
            capture.retryAfterSeconds ? std::chrono::seconds(*capture.retryAfterSeconds) : kDefaultRetryAfter;
        std::lock_guard lock(_mutex);
        _rateLimitedUntil = std::chrono::steady_clock::now() + wait;
        debugLog("[Sentry] rate limited for " + std::to_string(wait.count()) + " s");
        return false;
    }
    if (status < 200 || status > 299) {
        debugLog("[Sentry] endpoint answered " + std::to_string(status));
        return false;
    }
    return true;
}

} // namespace vorn::platform::sentry
