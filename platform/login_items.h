// The two kinds of login item of the system.
//
// SessionLoginItems: the legacy shared list of session login items of older
// systems. The simulated Mac keeps it under its root (ROOT/.vorn-sim/
// login-items.json, a JSON array of file URLs); without a simulated root there is
// no such list and create() answers none, as the system does when the list
// cannot be had.
//
// MainAppLoginItem: the main application's login item of current systems. Its
// real counterpart on this desktop is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop (XDG_CONFIG_HOME defaults to
// $HOME/.config), whose Exec line quotes the program as the Desktop Entry rules
// require, so that a path with blanks, quotes, '$', '`', '\' or '%' neither
// breaks the line nor adds an argument.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

// "file://" and the percent-encoded path; a folder's URL ends with "/".
std::string fileURL(const std::filesystem::path &path, bool isDirectory);
// The path of a file URL (percent-decoded), or none.
std::optional<std::filesystem::path> pathOfFileURL(const std::string &url);

class SessionLoginItems {
public:
    struct Item {
        std::string url;
    };

    static std::optional<SessionLoginItems> create();

    // The items in order (a missing or unreadable list counts as empty).
    std::vector<Item> snapshot() const;
    // The URL an item leads to, or none when its target no longer exists.
    static std::optional<std::string> resolve(const Item &item);
    // Inserts before the first item; the new item, or none when the list could not be written.
    std::optional<Item> insertFirst(const std::string &url);
    // Removes the first item with this URL; false when the list could not be written.
    bool remove(const Item &item);

    const std::filesystem::path &file() const { return _file; }

private:
    explicit SessionLoginItems(std::filesystem::path file) : _file(std::move(file)) {}
    bool write(const std::vector<Item> &items) const;

    std::filesystem::path _file;
};

class MainAppLoginItem {
public:
    enum class Status { notRegistered, enabled };

    // The entry of the application `bundleIdentifier` that starts `program`.
    MainAppLoginItem(std::string bundleIdentifier, std::string displayName, std::filesystem::path program);

    Status status() const;
    // Throws std::runtime_error with the system's description.
    void registerItem() const;
    void unregisterItem() const;

    std::filesystem::path entryFile() const;
    std::string entryText() const;

    // The autostart folder: $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
    static std::filesystem::path autostartDirectory();
    // One argument of an Exec line: quoted, with the Desktop Entry escapes.
    static std::string quoteExecArgument(const std::string &argument);

private:
    std::string _bundleIdentifier;
    std::string _displayName;
    std::filesystem::path _program;
};

} // namespace vorn::platform
