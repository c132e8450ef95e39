// A virtual X display (Xvfb) of a test's own. Asks a window on an X display to
// close, as a window manager does when its close button is clicked: a
// WM_DELETE_WINDOW message of the WM_PROTOCOLS kind. A bare X server (Xvfb) has
// no window manager to send it. Reads a pixel of the screen, for tests that
// wait until a window shows a state.
#pragma once

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::test {

// Xvfb on the first display number nobody holds, ready to take clients once
// constructed (throws when no server came up). The number is taken by the X
// lock file, which X servers on an explicit number honour in every network
// namespace; Xvfb's -displayfd skips it and goes by the abstract socket, which
// each namespace has apart, so that two servers of different namespaces could
// share one number and one would lose its socket file to the other.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string &screen = "1280x900x24");
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;
    // ":N"
    const std::string &name() const { return _name; }
    // Ends the server at once (SIGKILL), as a display that goes away.
    void kill();

private:
    TempDir _dir{"vorn-xvfb"};
    std::unique_ptr<Child> _server;
    std::string _name;
};

// The window by its X id (as xdotool prints it); false when the display cannot
// be reached or the message was refused.
bool requestWindowClose(const std::string &display, uint32_t window);

// The colour (0xRRGGBB) of the screen's pixel at a point (screen coordinates) of
// a true-colour display; none when the display cannot be reached or the point
// lies outside the screen.
std::optional<uint32_t> screenPixel(const std::string &display, int x, int y);

} // namespace vorn::test
