// Our small client of the Sentry error-tracking protocol, without Qt, shared by
// the app and the helper daemon. Events are JSON envelopes POSTed over HTTPS to
// the DSN's project; plain HTTP is accepted only for loopback hosts and only
// when the options allow it (tests). Capturing never blocks: events wait in a
// bounded queue (the newest are dropped when it is full) and one background
// thread sends them. Every text of an event passes redactSecrets first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::platform::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };
// "debug", "info", "warning", "error", "fatal".
const char *levelName(Level level);

using Tags = std::map<std::string, std::string>;

// A parsed DSN: scheme://publicKey@host[:port][/path]/projectId
struct Dsn {
    std::string scheme; // "https" or "http"
    std::string publicKey;
    std::string host;
    std::optional<uint16_t> port;
    std::string path; // without a trailing slash; empty or "/..."
    std::string projectId;

    // scheme://host[:port]<path>/api/<project>/envelope/
    std::string envelopeUrl() const;
    // "Sentry sentry_version=7, sentry_key=<key>, sentry_client=<client>"
    std::string authHeader() const;
    bool isLoopback() const;

    // Nothing for a malformed DSN, or for one whose scheme is not https and
    // (when allowLoopbackHttp) not http towards a loopback host.
    static std::optional<Dsn> parse(std::string_view text, bool allowLoopbackHttp = false);
};

struct Options {
    std::string dsn;     // empty: reporting is off
    std::string release; // e.g. "vornapp@1.0.0+1"; empty: none sent
    std::string environment = "production";
    Tags tags; // sent with every event
    size_t maxQueuedEvents = 30;
    std::chrono::milliseconds requestTimeout{10000};
    bool allowLoopbackHttp = false; // tests talk to a local fake endpoint
};

struct Stats {
    uint64_t captured = 0; // accepted into the queue
    uint64_t dropped = 0;  // refused because the queue was full or rate-limited
    uint64_t sent = 0;     // answered 2xx by the endpoint
    uint64_t failed = 0;   // transport errors and non-2xx answers
};

class Client {
public:
    Client();
    ~Client(); // stops the sender; events still queued are given up
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // The process-wide client.
    static Client &instance();

    // Configures the client (again). Answers whether reporting is on: false for
    // an empty or refused DSN (a refused one writes a debug line).
    bool init(Options options);
    // Stops sending and forgets the options; queued events are given up.
    void close();
    bool isEnabled() const;

    // Queue one event; answer its id (32 hex digits), or empty when reporting is
    // off or the event was dropped.
    std::string captureMessage(std::string_view message, Level level = Level::Info, const Tags &tags = {});
    // An exception: its type name, its text and an optional stack trace (one
    // frame per line, innermost first as printed by most tools).
    std::string captureException(std::string_view type, std::string_view value, std::string_view stackTrace = {},
                                 Level level = Level::Error, const Tags &tags = {});

    // Waits until every queued event has been sent or given up, at most timeout.
    // Answers whether the queue emptied in time.
    bool flush(std::chrono::milliseconds timeout);

    Stats stats() const;

private:
    struct Pending {
        std::string eventId;
        std::string envelope;
    };

    std::string enqueue(std::string eventId, std::string eventJson);
    void run();
    bool send(const Pending &event);
    void stopSender(std::unique_lock<std::mutex> &lock);

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    Options _options;
    std::optional<Dsn> _dsn;
    std::deque<Pending> _queue;
    bool _sending = false;
    bool _stopping = false;
    std::atomic<bool> _abort{false}; // read by the transfer in flight
    std::chrono::steady_clock::time_point _rateLimitedUntil{};
    Stats _stats;
    std::thread _thread;
};

// A new random event id: 32 lower-case hexadecimal digits.
std::string newEventId();

} // namespace vorn::platform::sentry
