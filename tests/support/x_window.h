// Asks a window on an X display to close, as a window manager does when its
// close button is clicked: a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind.
// A bare X server (Xvfb) has no window manager to send it. Reads a pixel of the
// screen, for tests that wait until a window shows a state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::test {

// The window by its X id (as xdotool prints it); false when the display cannot
// be reached or the message was refused.
bool requestWindowClose(const std::string &display, uint32_t window);

// The colour (0xRRGGBB) of the screen's pixel at a point (screen coordinates) of
// a true-colour display; none when the display cannot be reached or the point
// lies outside the screen.
std::optional<uint32_t> screenPixel(const std::string &display, int x, int y);

} // namespace vorn::test
