/*
 * Starts and stops an Xvfb process and talks to X displays over short XCB connections. The
 * constructor walks the display numbers from 0 and keeps a server once its lock file names it and
 * the display answers. The destructor and kill() act on that kept server, and kill() lets go of it
 * so that the destructor then finds nothing to do. requestWindowClose and screenPixel open a
 * connection of their own per call, so they work on a display given by name, without a
 * VirtualDisplay.
 */
#include "tests/support/x_window.h"

#include <xcb/xcb.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorn::test {
namespace {

// The pid a display's X lock file names; -1 when there is none.
pid_t lockHolder(int number)
{
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = -1;
    if (!(lock >> pid) || pid <= 0)
        return -1;
    return static_cast<pid_t>(pid);
}

// xcb_connect hands back an object even when it fails, so the error state is what tells, and the
// object is disconnected in both cases.
bool answers(const std::string &display)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return ok;
}

// Signal 0 sends nothing and just tests whether the pid can be signalled. A leftover lock of a
// dead process, or a holder of another user, fails that test, and then the display itself is
// asked.
bool taken(int number)
{
    const pid_t holder = lockHolder(number);
    return (holder > 0 && ::kill(holder, 0) == 0) || answers(":" + std::to_string(number));
}

} // namespace

VirtualDisplay::VirtualDisplay(const std::string &screen)
{
    using namespace std::chrono;
    for (int number = 0; number < 1000; ++number) {
        if (taken(number))
            continue;
        const std::string display = ":" + std::to_string(number);
        auto server = std::make_unique<Child>(
            "Xvfb", std::vector<std::string>{display, "-screen", "0", screen, "-nolisten", "tcp"}, _dir.path());
        // Ready once the lock names it and it answers. A server that ends
        // lost the number to another one (then the next number is tried) or
        // cannot start at all.
        const auto deadline = steady_clock::now() + seconds(20);
        std::optional<ChildOutcome> ended;
        while (steady_clock::now() < deadline && !(ended = server->wait(milliseconds(20)))) {
            // The pid comparison keeps a foreign server that won the same number from being taken
            // for this one.
            if (lockHolder(number) == server->pid() && answers(display)) {
                _server = std::move(server);
                _name = display;
                return;
            }
        }
        // The loop goes on to the next number only if the server ended and the number is now held;
        // a timeout, or an end with the number still free, throws.
        if (!ended || !taken(number))
            throw std::runtime_error("Xvfb did not start on " + display + ": " + server->errors());
    }
    throw std::runtime_error("Xvfb found no free display number");
}

VirtualDisplay::~VirtualDisplay()
{
    if (_server) {
        ::kill(_server->pid(), SIGTERM);
        _server->wait();
    }
}

void VirtualDisplay::kill()
{
    if (!_server)
        return;
    ::kill(_server->pid(), SIGKILL);
    _server->wait();
    // A killed server leaves its lock and socket file behind: ours to remove.
    const int number = std::stoi(_name.substr(1));
    // Another server may have claimed the number since the kill; its lock names another pid, and
    // its files must stay. The pid is still needed here, hence the reset comes last.
    if (lockHolder(number) == _server->pid()) {
        ::unlink(("/tmp/.X11-unix/X" + std::to_string(number)).c_str());
        ::unlink(("/tmp/.X" + std::to_string(number) + "-lock").c_str());
    }
    _server.reset();
}

bool requestWindowClose(const std::string &display, uint32_t window)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection))
        return false;
    // The 0 asks the server to create a missing atom, so XCB_ATOM_NONE here means that the request
    // failed.
    auto atom = [&](const char *name) -> xcb_atom_t {
        const auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // The checked form waits for the server's verdict before the connection closes. An unknown
    // window id comes back as an error and gives false.
    const auto cookie =
        xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection, cookie),
                                                                           &std::free);
    return !error;
}

std::optional<uint32_t> screenPixel(const std::string &display, int x, int y)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection))
        return std::nullopt;
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr || x < 0 || y < 0 || x >= screen->width_in_pixels || y >= screen->height_in_pixels)
        return std::nullopt;
    const auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                                      static_cast<int16_t>(y), 1, 1, ~0u);
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(connection, cookie, nullptr), &std::free);
    if (!reply || reply->depth < 24 || xcb_get_image_data_length(reply.get()) < 3)
        return std::nullopt;
    // 24 bits of colour in 32 (or 24) bits per pixel, blue in the lowest byte.
    const uint8_t *data = xcb_get_image_data(reply.get());
    const bool lowFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const int length = xcb_get_image_data_length(reply.get());
    uint32_t pixel = 0;
    // Low byte first, the bytes 33 22 11 00 give 0x112233; high byte first, 00 11 22 33 give the
    // same. The mask then drops the unused fourth byte.
    for (int i = 0; i < std::min(length, 4); ++i)
        pixel |= uint32_t(data[i]) << (8 * (lowFirst ? i : std::min(length, 4) - 1 - i));
    return pixel & 0xFFFFFF;
}

} // namespace vorn::test
