// A reason that is said once while it lasts: a check that runs on every tick or
// every call (a marker that does not count, a write that fails) logs its reason
// when it changes, not each time it finds the same one again.
#pragma once

#include <mutex>
#include <string>

namespace vorn::platform {

class ChangeNote {
public:
    // Records the reason found now (empty: none); true when it is one to say:
    // not empty and not the one recorded before.
    bool changed(const std::string &reason)
    {
        std::lock_guard lock(_mutex);
        const bool say = !reason.empty() && reason != _last;
        _last = reason;
        return say;
    }
    void reset() { changed({}); }

private:
    std::mutex _mutex;
    std::string _last;
};

} // namespace vorn::platform
