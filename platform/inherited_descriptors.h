// What a child process started by us inherits. Sockets and files that other
// code opened without close-on-exec (asio's listening sockets, a TUN device)
// must not reach programs we run: a helper that inherited the app's proxy
// listener would hold its port after the app quits.
#pragma once

namespace vorn::platform {

// Marks every descriptor from `first` up close-on-exec. Async-signal-safe: for
// a child between fork and exec.
void closeDescriptorsOnExec(int first = 3) noexcept;

} // namespace vorn::platform
