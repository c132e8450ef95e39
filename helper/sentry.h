// The helper's error reports: a Sentry-protocol client set up at process start
// from the build setting SentryDSN (empty: reports off), and recoverAndReport,
// which reports an uncaught exception, flushes for a short while and lets the
// exception go on, so that the process still ends abnormally.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorn::helper {

// What the helper needs of a Sentry-protocol client.
class ErrorReportClient {
public:
    virtual ~ErrorReportClient() = default;
    // Queues an event for an uncaught exception of this type and text.
    virtual void captureException(const std::string &type, const std::string &message) = 0;
    // Sends what is queued; false when the time ran out first.
    virtual bool flush(std::chrono::milliseconds timeout) = 0;
};

// The release reported with every event: ProductName + "@1.0".
std::string reportRelease();
inline constexpr const char *kReportEnvironment = "darwin";

// A client of the Sentry-protocol endpoint of the DSN, with the helper's release
// and environment; null when the DSN is empty or refused. Plain HTTP towards a
// loopback host only with allowLoopbackHttp (tests).
std::shared_ptr<ErrorReportClient> makeSentryReportClient(const std::string &dsn, bool allowLoopbackHttp = false);

// Sets up the client from the build settings; none when the DSN is empty.
void initSentry();
// Replaces the client (tests; null turns reports off).
void setErrorReportClient(std::shared_ptr<ErrorReportClient> client);
std::shared_ptr<ErrorReportClient> errorReportClient();

// Runs flow; an exception that escapes it is captured as an event, the events
// are flushed for at most reportFlushOnPanic, and the exception is rethrown.
void recoverAndReport(const std::function<void()> &flow);

// Flushes pending events for at most the given time (nothing without a client).
void flushErrorReports(std::chrono::milliseconds timeout);

} // namespace vorn::helper
