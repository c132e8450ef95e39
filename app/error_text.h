// The text of a failure for debug lines, crash-log records and error reports.
#pragma once

#include <exception>
#include <string>

namespace vorn::app {

// The exception's own text (for our exceptions their finished message);
// "unknown error" for none, "unknown exception" for a thrown value that is not one.
std::string errorText(std::exception_ptr error);
// The exception's type name ("Error" when there is none to name).
std::string errorTypeName(std::exception_ptr error);
// Prints prefix + errorText(error) as a debug line.
void logFailure(const std::string &prefix, std::exception_ptr error);

} // namespace vorn::app
