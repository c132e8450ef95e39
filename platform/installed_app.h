// The record of the application that installed the helper: written by the
// install script, as root, into the helper's root-owned support folder, and read
// by the helper to tell the application's own listener from any other program
// and to know whose processes it may end. Two lines, "user=UID" and
// "executable=PATH" (the application's executable as the kernel names it); the
// first line of each key counts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorn::platform {

// Where the record lives (a Mac path).
inline constexpr const char *kInstalledAppRecord = "/Library/vornhelper/app.conf";
// More than a record needs; a longer file is not one.
inline constexpr size_t kInstalledAppRecordLimit = 8192;

struct InstalledApp {
    std::string executable; // absolute
    std::optional<uid_t> user;
    bool operator==(const InstalledApp &) const = default;
};

// The record's text.
std::string installedAppRecordText(const InstalledApp &app);
// The record read from its text; nothing without an absolute executable.
std::optional<InstalledApp> parseInstalledAppRecord(const std::string &text);

// Why a file, or a folder above it, could be replaced by someone other than root
// or the calling user ("the folder /x is writable by other users"), or nothing
// when it cannot. A sticky folder (like /tmp) may be writable by all; links in
// the path are not followed. fileWord names the file itself in the reason.
std::optional<std::string> replaceableBy(const std::filesystem::path &file, const std::string &fileWord = "file");

// The record at file (an absolute path), when it is a regular file that only root
// or the calling user can replace, in folders that only they can change; nothing
// otherwise. The path is walked from the root ("/", or the simulated root when
// file lies under it) one component at a time without following any link, and
// the record is read from the descriptor that walk opened.
std::optional<InstalledApp> readInstalledApp(const std::filesystem::path &file);

} // namespace vorn::platform
