// The "port" marker: a small text file holding the local proxy's port, kept in a
// folder the desktop user can write to. Every program reads it through here, so
// a link, FIFO, device, directory or oversized file put in its place can neither
// block, nor redirect, nor exhaust the reader: it gives nothing and the caller
// uses its default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorn::platform {

// More than any port with blanks around it needs; a longer file is not a port.
inline constexpr size_t kPortMarkerLimit = 64;

// Whether the value is a TCP/UDP port a proxy can listen on (1...65535).
bool isValidPort(int64_t value);

// One look at the marker: the port it holds and the user that owns it, both
// from the same open descriptor, so that a marker swapped between two looks can
// never lend one file's port to another file's owner.
struct PortMarker {
    enum class State {
        Missing,  // no file of that name
        Unusable, // something is there, but no port can be taken from it
        Usable,
    };
    State state = State::Missing;
    int port = 0;    // when usable
    uid_t owner = 0; // when usable
    bool operator==(const PortMarker &) const = default;
};

// The marker at file: usable when it is a regular file (not a link) holding a
// decimal number from 1 to 65535 with optional blanks around it, in at most
// kPortMarkerLimit bytes; unusable when anything else of that name is there (a
// link, FIFO, device, directory, an unreadable or oversized file, or text that
// is not a port). Never follows a link, never blocks.
PortMarker lookAtPortMarker(const std::filesystem::path &file);

// The port of a usable marker; nothing otherwise.
std::optional<int> readPortMarker(const std::filesystem::path &file);

// A marker read only when nobody but root and one user can have put it there.
// A sticky folder stops renames and removals, not link(2), and a file counts by
// the owner of its inode: so the folder must be a real directory (a link at its
// path is not followed) owned by root or the user, writable by nobody else, and
// the marker a regular file owned by root or the user with exactly one link.
struct TrustedPortMarker {
    std::optional<int> port; // the port when the marker counts
    std::string refusal;     // why a marker (or its folder) that is there does not count
};

// The port marker at file, its folder checked as above on the descriptor that
// is then used to open the marker (read as lookAtPortMarker reads: no link
// followed, no blocking, bounded). A missing folder or marker gives no port and
// no refusal.
TrustedPortMarker readTrustedPortMarker(const std::filesystem::path &file, uid_t user);

} // namespace vorn::platform
