#include "helper/tun2socks.h"

namespace vorn::helper {

// The supervisor has no session work yet: the daemon starts and stops cleanly.
void StartTun2Socks() {}

void StopTun2Socks() {}

} // namespace vorn::helper
