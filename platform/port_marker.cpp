#include "platform/port_marker.h"

#include "platform/numbers.h"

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

std::optional<int> readPortMarker(const std::filesystem::path &file)
{
    // O_NONBLOCK: opening a FIFO without a writer returns at once; the fstat
    // below then turns it away before any read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<int> port;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte past the limit tells a full-length file from a longer one.
        char buffer[kPortMarkerLimit + 1];
        size_t filled = 0;
        while (filled < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<size_t>(n);
        }
        if (filled <= kPortMarkerLimit) {
            const auto value = parseInteger(std::string_view(buffer, filled), Blanks::Trim);
            if (value && isValidPort(*value))
                port = static_cast<int>(*value);
        }
    }
    ::close(fd);
    return port;
}

} // namespace vorn::platform
