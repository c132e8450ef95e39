// The test-environment variable: when VORN_TEST is set (to anything but an
// empty text) the programs neither configure error reporting nor write their
// crash logs.
#pragma once

namespace vorn::platform {

inline constexpr const char *kTestEnvironmentVariable = "VORN_TEST";

bool isTestEnvironment();

} // namespace vorn::platform
