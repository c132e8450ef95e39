// Which failures are the operating system refusing file access. Those are never
// sent as error reports, and make the crash log and the preferences loader give
// up on the refused file.
#pragma once

#include <exception>

namespace vorn::app {

// True when, in this order: the error is the preferences store's access refusal
// (its path-access error); a file-system or system error with errno 5 or 13 (EIO,
// EACCES); or its text, lower-cased, contains "pathaccessexception", "access is
// denied", "access denied", "拒绝访问", "errno = 5" or "errno=5".
bool isFilesystemAccessDeniedError(std::exception_ptr error);
bool isFilesystemAccessDeniedError(const std::exception &error);

} // namespace vorn::app
