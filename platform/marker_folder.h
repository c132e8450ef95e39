// The markers' folder as a reader that only some users may steer sees it: root
// and one trusted user. A name in a folder that anyone else can write to says
// nothing about what the trusted user wants. So the markers count only from a
// folder that is a real directory (not a link), owned by root or the trusted
// user and writable by nobody else, and a marker only when it is a regular file
// of root or the trusted user. In such a folder only those two can put a name
// (the install makes it anew, empty), so the file's link count does not matter: a second name anyone gives the file
// elsewhere (link(2) needs a right only on the folder the new name goes to)
// changes nothing. Otherwise the markers count as absent, and the reader says
// why.
//
// Everything is looked at relative to one descriptor of the folder (opened
// with O_NOFOLLOW | O_DIRECTORY), so the folder judged is the folder read; a
// presence marker by one fstatat that never follows a link, the port marker by
// one open (O_NOFOLLOW | O_NONBLOCK) and an fstat of that descriptor, with a
// bounded read (platform/port_marker.h).
#pragma once

#include "platform/port_marker.h"
#include "platform/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorn::platform {

// Why a file (its fstat) does not count as a marker of root or the user;
// nothing when it does.
std::optional<std::string> markerFileDoubt(const struct stat &file, std::optional<uid_t> user);

class MarkerFolder {
public:
    // Opens and judges the folder for the trusted user (root is trusted always;
    // without a user, only root).
    MarkerFolder(const std::filesystem::path &folder, std::optional<uid_t> user);

    // Markers in it may count.
    bool trusted() const { return _doubt.empty() && _fd.valid(); }
    // Why no marker in it counts; empty when the folder is trusted or missing.
    const std::string &doubt() const { return _doubt; }

    // The marker counts as present. A file of that name that does not count
    // adds why to doubts ("name: reason; " form).
    bool present(const char *name, std::string *doubts = nullptr) const;
    // The port marker when it counts: Missing when there is none or the folder
    // is not trusted, Unusable for one that does not count or holds no port.
    PortMarker port(const char *name, std::string *doubts = nullptr) const;

private:
    UniqueFd _fd;
    std::optional<uid_t> _user;
    std::string _doubt;
};

} // namespace vorn::platform
