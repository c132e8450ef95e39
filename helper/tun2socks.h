// The session supervisor that the daemon runs: started when the daemon starts,
// stopped when launchd stops it.
#pragma once

namespace vorn::helper {

// Starts the supervisor and returns at once.
void StartTun2Socks();
// Stops the supervisor and tears down what it set up.
void StopTun2Socks();

} // namespace vorn::helper
