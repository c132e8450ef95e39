/*
 * Sends errors to Sentry, both those nobody caught and those the program reports itself.
 * initSentryReporting starts the client, installs the two handlers for uncaught errors, runs the
 * application and flushes before it returns the exit code. reportErrorToSentry takes handled
 * errors and drops two expected kinds first. Both paths end in capture, and in a test environment
 * neither sends anything.
 */
#include "app/sentry_reporting.h"

#include "app/crash_logger.h"
#include "app/error_text.h"
#include "app/filesystem_errors.h"
#include "platform/async/task.h"
#include "platform/bundle.h"
#include "platform/debug_log.h"
#include "platform/environment.h"
#include "platform/preferences_store.h"
#include "platform/redaction.h"
#include "platform/sentry_client.h"
#include "platform/uncaught_errors.h"

#include <nlohmann/json.hpp>

namespace vorn::app {
namespace {

using platform::sentry::Client;
using platform::sentry::Level;

constexpr auto kExitFlushLimit = std::chrono::seconds(2);

// Sends the error's type name and text as separate values; an empty source adds no tag.
void capture(std::exception_ptr error, const std::string &stackTrace, const std::string &source, Level level)
{
    platform::sentry::Tags tags;
    if (!source.empty())
        tags["source"] = source;
    Client::instance().captureException(errorTypeName(error), errorText(error), stackTrace, level, tags);
}

} // namespace

std::string buildSentryDsn()
{
#ifdef VORN_SENTRY_DSN
    return VORN_SENTRY_DSN;
#else
    return {};
#endif
}

std::string sentryRelease()
{
    const auto &bundle = platform::Bundle::main();
    const auto version = bundle.objectForInfoDictionaryKey(platform::Bundle::kShortVersion);
    const auto build = bundle.objectForInfoDictionaryKey(platform::Bundle::kVersion);
    if (version.empty() || build.empty())
        return {};
    return "vornapp@" + version + "+" + build;
}

bool isFormatError(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error)
        return false;
    try {
        // Rethrowing is the way to learn the type behind the pointer. The specific handlers must
        // stay above std::exception, which would otherwise catch the parse error and judge it by
        // its text alone.
        std::rethrow_exception(error);
    } catch (const platform::PreferencesError &e) {
        return e.kind() == platform::PreferencesErrorKind::format ||
               std::string(e.what()).find("FormatException") != std::string::npos;
    } catch (const nlohmann::json::parse_error &) {
        return true;
    } catch (const std::exception &e) {
        return std::string(e.what()).find("FormatException") != std::string::npos;
    } catch (...) {
        return false;
    }
}

int initSentryReporting(const std::function<int()> &appRunner, const SentryReportingOptions &options)
{
    if (platform::isTestEnvironment())
        return appRunner();

    platform::sentry::Options clientOptions;
    clientOptions.dsn = options.dsn;
    clientOptions.release = sentryRelease();
    clientOptions.environment = "production";
    clientOptions.allowLoopbackHttp = options.allowLoopbackHttp;
    // The handlers are installed only after a successful start; the application runs either way.
    if (Client::instance().init(clientOptions)) {
        auto previousFramework =
            platform::setFrameworkErrorHandler([](std::exception_ptr error, const std::string &stack) {
                capture(error, stack, kCrashSourceFramework, Level::Fatal);
                return true;
            });
        (void)previousFramework; // nothing was installed before reporting
        // This hook receives no stack trace, so an empty one is sent.
        platform::setErrorHook([](std::exception_ptr error) { capture(error, {}, kCrashSourceAsync, Level::Fatal); });
    }
    const int code = appRunner();
    Client::instance().flush(kExitFlushLimit);
    return code;
}

void reportErrorToSentry(std::exception_ptr error, const std::string &stackTrace, const std::string &source)
{
    if (platform::isTestEnvironment())
        return;
    // Keeps a standard exception thrown while reporting from reaching the caller, who is already
    // dealing with another error.
    try {
        if (isFilesystemAccessDeniedError(error)) {
            platform::debugLog("[Sentry] skip access-denied (" + source +
                               "): " + platform::redactSecrets(errorText(error)));
            return;
        }
        // Both conditions are needed: a format error from any other source is still reported.
        if (source == kCrashSourcePreferences && isFormatError(error)) {
            platform::debugLog("[Sentry] skip corrupt preferences store: " + platform::redactSecrets(errorText(error)));
            return;
        }
        capture(error, stackTrace, source, Level::Error);
    } catch (const std::exception &failure) {
        platform::debugLog(std::string("[Sentry] capture failed: ") + failure.what());
    }
}

} // namespace vorn::app
