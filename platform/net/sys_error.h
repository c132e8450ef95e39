// A refused system call as the route and interface layers report it: the system
// error number, which callers test (EEXIST, ESRCH), and its text.
#pragma once

#include "platform/error.h"

#include <string>

namespace vorn::net {

using platform::errnoText;
using platform::Error;
using platform::MaybeError;
using platform::Result;

struct SysError {
    int code = 0;     // errno value
    std::string text; // "file exists", or a finished reason

    // The error of a system error number with its usual lower-case text.
    static SysError of(int code);
};

} // namespace vorn::net
