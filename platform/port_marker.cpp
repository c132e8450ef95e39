#include "platform/port_marker.h"

#include "platform/numbers.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

bool isValidPort(int64_t value)
{
    return value >= 1 && value <= 65535;
}

PortMarker lookAtPortMarker(const std::filesystem::path &file)
{
    return lookAtPortMarkerAt(AT_FDCWD, file.c_str());
}

PortMarker lookAtPortMarkerAt(int dir, const char *name, struct stat *file)
{
    PortMarker marker;
    // O_NONBLOCK: opening a FIFO without a writer returns at once; the fstat
    // below then turns it away before any read.
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno != ENOENT) // a link (ELOOP), a socket (ENXIO), no right to read it
            marker.state = PortMarker::State::Unusable;
        return marker;
    }
    marker.state = PortMarker::State::Unusable;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return marker;
    // One byte past the limit tells a full-length file from a longer one.
    char buffer[kPortMarkerLimit + 1];
    size_t filled = 0;
    while (filled < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return marker;
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    if (filled > kPortMarkerLimit)
        return marker;
    const auto value = parseInteger(std::string_view(buffer, filled), Blanks::Trim);
    if (!value || !isValidPort(*value))
        return marker;
    marker.state = PortMarker::State::Usable;
    marker.port = static_cast<int>(*value);
    marker.owner = info.st_uid;
    if (file != nullptr)
        *file = info;
    return marker;
}

std::optional<int> readPortMarker(const std::filesystem::path &file)
{
    const auto marker = lookAtPortMarker(file);
    if (marker.state != PortMarker::State::Usable)
        return std::nullopt;
    return marker.port;
}

} // namespace vorn::platform
