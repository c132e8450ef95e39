/*
 * Sends each debug line to one process-wide sink, or to standard error when none is set. One mutex
 * guards both the sink and its replacement.
 */
#include "platform/debug_log.h"

#include <cstdio>
#include <mutex>

namespace vorn::platform {
namespace {

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(std::string_view)> &sink()
{
    static std::function<void(std::string_view)> current;
    return current;
}

} // namespace

void debugLog(std::string_view line)
{
    // Held while the sink runs, so a sink must not call debugLog() or setDebugSink() itself: the
    // mutex is not recursive.
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void setDebugSink(std::function<void(std::string_view)> newSink)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

struct DebugCapture::State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

DebugCapture::DebugCapture() : _state(new State)
{
    setDebugSink([state = _state](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
    });
}

DebugCapture::~DebugCapture()
{
    // Must come before the delete: it waits for a running sink call to finish, and no later line
    // can then reach the state.
    setDebugSink(nullptr);
    delete _state;
}

std::vector<std::string> DebugCapture::lines() const
{
    std::lock_guard lock(_state->mutex);
    return _state->lines;
}

bool DebugCapture::contains(std::string_view fragment) const
{
    std::lock_guard lock(_state->mutex);
    for (const auto &line : _state->lines)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

} // namespace vorn::platform
