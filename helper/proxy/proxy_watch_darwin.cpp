// One watch of the network preferences file with inotify, the kernel's file
// events here. The file is held open for its metadata only (O_PATH, no read
// access) and watched through that descriptor, so the watch follows the file
// that was opened even when the path is replaced meanwhile. Events map as:
//   write, extend     -> IN_MODIFY
//   attribute change  -> IN_ATTRIB
//   delete            -> IN_DELETE_SELF, or IN_ATTRIB leaving the file no links
//                        (the open descriptor keeps a deleted file alive)
//   rename            -> IN_MOVE_SELF
//   revoke            -> IN_UNMOUNT, IN_IGNORED (the watch is gone)
// The stop signal wakes the one poll() the watch waits in.
#include "helper/proxy/proxy_watch.h"

#include "helper/base/format.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::helper {
namespace {

constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kEndingEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

bool hasNoLinks(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_nlink == 0;
}

// The opened file has no links any more, or the path names another file now.
bool replacedSince(int fd, const std::filesystem::path &file)
{
    struct stat opened {
    }, current{};
    if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0)
        return true;
    if (::stat(file.c_str(), &current) != 0)
        return true;
    return opened.st_dev != current.st_dev || opened.st_ino != current.st_ino;
}

} // namespace

MaybeError watchDarwinPrefsFile(const std::filesystem::path &file, const StopSignal &stop,
                                const std::function<void()> &onChange, const std::function<void()> &onOpened)
{
    const platform::UniqueFd handle(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (handle.get() < 0)
        return pathError("open", file.string(), errno);
    const platform::UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.get() < 0)
        return errorf("inotify_init1: %s", errnoText(errno));
    const std::string opened = "/proc/self/fd/" + std::to_string(handle.get());
    if (::inotify_add_watch(events.get(), opened.c_str(), kWatchedEvents) < 0)
        return pathError("watch", file.string(), errno);
    // A replacement between the open and the watch gave no event: the watch
    // would follow a file that is gone. Count it as a change and open anew.
    if (replacedSince(handle.get(), file)) {
        onChange();
        return std::nullopt;
    }
    if (onOpened)
        onOpened();

    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        pollfd fds[2] = {{events.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return errorf("poll: %s", errnoText(errno));
        }
        if (fds[1].revents != 0)
            return std::nullopt;
        if (fds[0].revents == 0)
            continue;
        const ssize_t length = ::read(events.get(), buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errorf("read file events: %s", errnoText(errno));
        }
        bool changed = false;
        bool ended = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            changed = true;
            if ((event->mask & kEndingEvents) != 0 || ((event->mask & IN_ATTRIB) != 0 && hasNoLinks(handle.get())))
                ended = true;
        }
        if (changed)
            onChange();
        if (ended)
            return std::nullopt;
    }
}

} // namespace vorn::helper
