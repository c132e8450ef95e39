#include "tests/support/x_window.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

extern char **environ;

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

bool answers(const std::string &display)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return ok;
}

bool taken(int number)
{
    const pid_t holder = lockHolder(number);
    return (holder > 0 && ::kill(holder, 0) == 0) || answers(":" + std::to_string(number));
}

pid_t spawnServer(const std::string &display, const std::string &screen)
{
    std::vector<std::string> all{"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"};
    std::vector<char *> argv;
    for (auto &item : all)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

VirtualDisplay::VirtualDisplay(const std::string &screen)
{
    using namespace std::chrono;
    for (int number = 0; number < 1000; ++number) {
        if (taken(number))
            continue;
        const std::string display = ":" + std::to_string(number);
        const pid_t pid = spawnServer(display, screen);
        if (pid <= 0)
            break;
        // Ready once the lock names it and it answers; gone when another
        // server took the number first, and then the next one is tried.
        const auto deadline = steady_clock::now() + seconds(20);
        int status = 0;
        while (steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
            if (lockHolder(number) == pid && answers(display)) {
                _pid = pid;
                _name = display;
                return;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    throw std::runtime_error("Xvfb did not start");
}

VirtualDisplay::~VirtualDisplay()
{
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
}

void VirtualDisplay::kill()
{
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        // A killed server leaves its lock and socket file behind: ours to remove.
        const int number = std::stoi(_name.substr(1));
        if (lockHolder(number) == _pid) {
            ::unlink(("/tmp/.X11-unix/X" + std::to_string(number)).c_str());
            ::unlink(("/tmp/.X" + std::to_string(number) + "-lock").c_str());
        }
        _pid = -1;
    }
}

bool requestWindowClose(const std::string &display, uint32_t window)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection))
        return false;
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
    for (int i = 0; i < std::min(length, 4); ++i)
        pixel |= uint32_t(data[i]) << (8 * (lowFirst ? i : std::min(length, 4) - 1 - i));
    return pixel & 0xFFFFFF;
}

} // namespace vorn::test
