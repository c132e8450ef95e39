/*
 * Takes a port number from a small file while assuming nothing about what lies at its path. Both
 * ways of reading open the marker without following a link in its place, confirm with fstat on the
 * open descriptor that it is a regular file, and only then let readPort take a bounded amount of
 * text. readTrustedPortMarker first opens and checks the folder and reaches the marker through
 * that descriptor. Missing files and refusals come back as values, with a reason in the stricter
 * variant.
 */
#include "platform/port_marker.h"

#include "platform/numbers.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

bool isValidPort(int64_t value)
{
    return value >= 1 && value <= 65535;
}

namespace {

// The port of the regular file open at fd, read to at most kPortMarkerLimit bytes.
std::optional<int> readPort(int fd)
{
    // One byte past the limit tells a full-length file from a longer one.
    char buffer[kPortMarkerLimit + 1];
    size_t filled = 0;
    // A read may deliver less than asked, so this goes on until the end of the file or a full
    // buffer.
    while (filled < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled > kPortMarkerLimit)
        return std::nullopt;
    // The usual line end is trimmed, so "8080\n" gives 8080; "80 81" is not one integer and gives
    // nothing.
    const auto value = parseInteger(std::string_view(buffer, filled), Blanks::Trim);
    if (!value || !isValidPort(*value))
        return std::nullopt;
    return static_cast<int>(*value);
}

// O_NONBLOCK: opening a FIFO without a writer returns at once; the fstat that
// follows turns it away before any read.
constexpr int kMarkerOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Root counts as an owner whichever user is asked for.
bool ownedBy(const struct stat &info, uid_t user)
{
    return info.st_uid == 0 || info.st_uid == user;
}

} // namespace

PortMarker lookAtPortMarker(const std::filesystem::path &file)
{
    PortMarker marker;
    const UniqueFd fd(::open(file.c_str(), kMarkerOpenFlags));
    if (!fd) {
        if (errno != ENOENT) // a link (ELOOP), a socket (ENXIO), no right to read it
            marker.state = PortMarker::State::Unusable;
        return marker;
    }
    // Something exists from here on, so every early return below reports Unusable until a port has
    // been read.
    marker.state = PortMarker::State::Unusable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return marker;
    const auto port = readPort(fd.get());
    if (!port)
        return marker;
    marker.state = PortMarker::State::Usable;
    marker.port = *port;
    marker.owner = info.st_uid;
    return marker;
}

TrustedPortMarker readTrustedPortMarker(const std::filesystem::path &file, uid_t user)
{
    const auto folder = file.parent_path();
    const auto name = file.filename();
    const auto refused = [](std::string why) { return TrustedPortMarker{std::nullopt, std::move(why)}; };
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // A bare file name has an empty parent path; open answers ENOENT for it, and the result is
        // that of a missing folder.
        if (errno == ENOENT)
            return {};
        // Together with O_DIRECTORY, a link in the folder's place can fail with ENOTDIR instead of
        // ELOOP, so both share one message.
        if (errno == ELOOP || errno == ENOTDIR)
            return refused("the folder " + folder.string() + " is not a real directory");
        return refused("cannot open the folder " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0)
        return refused("cannot look at the folder " + folder.string() + ": " + std::strerror(errno));
    if (!ownedBy(info, user))
        return refused("the folder " + folder.string() + " is owned by user " + std::to_string(info.st_uid));
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return refused("the folder " + folder.string() + " is writable by other users");
    // Opened relative to the descriptor just checked: if the folder's path is renamed meanwhile,
    // the marker still comes from the folder whose owner and mode were tested.
    const UniqueFd fd(::openat(dir.get(), name.c_str(), kMarkerOpenFlags));
    if (!fd) {
        if (errno == ENOENT)
            return {};
        return refused("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    // info is reused and describes the marker from here on, no longer the folder.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refused(file.string() + " is not a regular file");
    if (!ownedBy(info, user))
        return refused(file.string() + " is owned by user " + std::to_string(info.st_uid));
    // A count of 0 is refused too: the file was unlinked after it was opened.
    if (info.st_nlink != 1)
        return refused(file.string() + " has " + std::to_string(info.st_nlink) + " links");
    const auto port = readPort(fd.get());
    if (!port)
        return refused(file.string() + " does not hold a port");
    return {port, {}};
}

// Missing and Unusable look the same to this caller; lookAtPortMarker tells them apart.
std::optional<int> readPortMarker(const std::filesystem::path &file)
{
    const auto marker = lookAtPortMarker(file);
    if (marker.state != PortMarker::State::Usable)
        return std::nullopt;
    return marker.port;
}

} // namespace vorn::platform
