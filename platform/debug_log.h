// The one debug-line sink of a program: lines go to standard error unless a
// test has installed a capture.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

void debugLog(std::string_view line);

// Replaces the sink (nullptr restores standard error). For tests.
void setDebugSink(std::function<void(std::string_view)> sink);

// Collects every debug line while alive.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;

private:
    struct State;
    State *_state;
};

} // namespace vorn::platform
