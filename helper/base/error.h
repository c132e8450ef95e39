// The helper's error value is the platform's (platform/error.h): a finished text
// with an optional cause, MaybeError and Result.
#pragma once

#include "platform/error.h"

namespace vorn::helper {

using platform::errnoText;
using platform::Error;
using platform::MaybeError;
using platform::pathError;
using platform::Result;

} // namespace vorn::helper
