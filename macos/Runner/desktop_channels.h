// The two desktop channels of the host.
//
// "vornapp/desktop_lifecycle": the UI code shows or hides the Dock icon with
// "setDockIconVisible" (answered at once; the change follows on the main
// queue); the host sends "requestQuit" to the UI code for every termination
// request. A request that the UI code cannot take yet (its handler is not
// installed during start-up) is kept and sent again every
// kPendingQuitRetryInterval; when start-up never installs the handler, the
// process ends with code 0 once kPendingQuitLimit, the UI code's own bounded
// exit, has passed. Further requests while one is kept add nothing.
//
// "vornapp/desktop_launch": launch at login, answered on the main thread. On
// macOS 13 and later the main application's login item is used, before that
// the legacy list of session login items with the bundle's URL; the system's
// version chooses.
#pragma once

#include "macos/Runner/shell_application.h"
#include "platform/channels/method_channel.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn::host {

inline constexpr const char *kDesktopLifecycleChannelName = "vornapp/desktop_lifecycle";
inline constexpr const char *kDesktopLaunchChannelName = "vornapp/desktop_launch";

inline constexpr std::chrono::milliseconds kPendingQuitRetryInterval{250};
// The UI code's exit: 4 s of clean-up, then 2 s each for the tray icon and the window.
inline constexpr std::chrono::milliseconds kPendingQuitLimit{8000};

class DesktopLifecycleChannel {
public:
    static void registerWith(platform::BinaryMessenger &messenger, ShellApplication &application);
    static platform::MethodChannel *channel();
    // Queues "requestQuit" to the UI code on the main queue.
    static void requestQuit();
    // How the process ends when start-up never takes a kept request (tests
    // replace it; by default the event loop ends with the code).
    static void setProcessEnd(std::function<void(int)> end);
    // Queues the change of the activation policy on the main queue.
    static void setDockIconVisible(bool visible);
    static void resetForTesting();
};

// What launch at login works with; tests replace members.
struct LaunchAtLoginEnvironment {
    // True on systems with the main application's login item (macOS 13 and later).
    std::function<bool()> hasMainAppLoginItem;
    // The running bundle, its identifier, display name and program.
    std::function<std::filesystem::path()> bundlePath;
    std::function<std::filesystem::path()> executablePath;
    std::string bundleIdentifier;
    std::string displayName;
};

// The default environment from the running bundle and the system's version.
LaunchAtLoginEnvironment defaultLaunchAtLoginEnvironment();

// Launch at login on both roads.
class LaunchAtLogin {
public:
    explicit LaunchAtLogin(LaunchAtLoginEnvironment environment);

    bool isEnabled() const;
    // Nothing on success, else the message of the platform error "failed".
    std::optional<std::string> setEnabled(bool enabled) const;

    bool legacyIsLaunchAtLoginEnabled() const;
    bool legacySetLaunchAtLoginEnabled(bool enabled) const;

private:
    std::string bundleURL() const;

    LaunchAtLoginEnvironment _environment;
};

class DesktopLaunchChannel {
public:
    static void registerWith(platform::BinaryMessenger &messenger,
                             LaunchAtLoginEnvironment environment = defaultLaunchAtLoginEnvironment());
    static platform::MethodChannel *channel();
    static void resetForTesting();
};

} // namespace vorn::host
