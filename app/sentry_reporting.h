// Error reports of the UI code: selected failures go to the Sentry-protocol
// endpoint of the build setting VORN_SENTRY_DSN (empty: reporting is off) through
// the platform's client. Environment "production", release
// "vornapp@<version>+<build>" from the running bundle, no performance traces.
// Nothing is configured or sent in the test environment (VORN_TEST).
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vorn::app {

// The DSN compiled into this build (may be empty).
std::string buildSentryDsn();

// "vornapp@" + short version + "+" + build number of the running bundle, or
// empty when either cannot be read.
std::string sentryRelease();

struct SentryReportingOptions {
    std::string dsn = buildSentryDsn();
    bool allowLoopbackHttp = false; // tests point the client at a local fake
};

// Configures reporting (and its hooks for uncaught errors of the event loop and
// of detached tasks), runs the application runner, then flushes for at most 2 s.
// In the test environment it only runs the runner. Answers the runner's answer.
int initSentryReporting(const std::function<int()> &appRunner, const SentryReportingOptions &options = {});

// Sends one error event (level "error", tag "source") without waiting. Access
// refusals and format errors of the preferences store are not sent; never fails.
void reportErrorToSentry(std::exception_ptr error, const std::string &stackTrace, const std::string &source);

// True for a failure to parse stored data (by kind, or "FormatException" in its text).
bool isFormatError(std::exception_ptr error);

} // namespace vorn::app
