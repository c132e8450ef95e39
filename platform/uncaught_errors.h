// The hook for errors that escaped into the event loop (an exception thrown out
// of an event handler or slot). The event-loop guard, GuardedApplication
// (platform/event_loop_guard.h), catches them and hands them to
// reportFrameworkError; error reporting and the crash log install handlers,
// each remembering and calling the one before it.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vorn::platform {

// Answers whether the error was handled.
using FrameworkErrorHandler = std::function<bool(std::exception_ptr error, const std::string &stackTrace)>;

// Installs a handler and answers the one it replaces (empty when none).
FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler);

// Passes an escaped error to the installed handler; writes a debug line and
// answers false when there is none.
bool reportFrameworkError(std::exception_ptr error, const std::string &stackTrace = {});

} // namespace vorn::platform
