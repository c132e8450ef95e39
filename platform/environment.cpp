/*
 * Reads the test switch from the process environment on each call.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace vorn::platform {

bool isTestEnvironment()
{
    const char *value = std::getenv(kTestEnvironmentVariable);
    return value != nullptr && *value != '\0';
}

} // namespace vorn::platform
