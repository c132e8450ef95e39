// Asks a window on an X display to close, as a window manager does when its
// close button is clicked: a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind.
// A bare X server (Xvfb) has no window manager to send it.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::test {

// The window by its X id (as xdotool prints it); false when the display cannot
// be reached or the message was refused.
bool requestWindowClose(const std::string &display, uint32_t window);

} // namespace vorn::test
