// The "port" marker: a small text file holding the local proxy's port, kept in a
// folder the desktop user can write to. Every program reads it through here, so
// a link, FIFO, device, directory or oversized file put in its place can neither
// block, nor redirect, nor exhaust the reader: it gives nothing and the caller
// uses its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn::platform {

// More than any port with blanks around it needs; a longer file is not a port.
inline constexpr size_t kPortMarkerLimit = 64;

// Whether the value is a TCP/UDP port a proxy can listen on (1...65535).
bool isValidPort(int64_t value);

// The port held by the file: a decimal number with optional blanks around it.
// Nothing when the file is missing, a link, not a regular file, longer than
// kPortMarkerLimit bytes, or not a valid port. Never follows a link, never blocks.
std::optional<int> readPortMarker(const std::filesystem::path &file);

} // namespace vorn::platform
