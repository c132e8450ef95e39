/*
 * Writes and reads the small text record that names an installed executable and, optionally, a
 * user. Reading opens the file through a checked walk, reads it with a limit and parses the lines.
 * The walk and replaceableBy() both apply replaceableReason() to the file and its folders, but the
 * walk judges opened descriptors, while replaceableBy() judges paths and words its finding as a
 * message.
 */
#include "platform/installed_app.h"

#include "platform/mac_path.h"
#include "platform/numbers.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {

std::string installedAppRecordText(const InstalledApp &app)
{
    std::string text;
    if (app.user)
        text += "user=" + std::to_string(*app.user) + "\n";
    return text + "executable=" + app.executable + "\n";
}

// The first line of each key counts and unknown lines are skipped. `user=501` sets the user;
// `user=4294967295` is out of range and leaves it unset but keeps the record. A missing or
// relative executable rejects the whole record.
std::optional<InstalledApp> parseInstalledAppRecord(const std::string &text)
{
    InstalledApp app;
    bool haveExecutable = false;
    bool haveUser = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!haveExecutable && line.starts_with("executable=")) {
            app.executable = line.substr(11);
            haveExecutable = true;
        } else if (!haveUser && line.starts_with("user=")) {
            haveUser = true;
            const auto value = parseInteger(line.substr(5));
            if (value && *value >= 0 && *value < 0xffffffffLL)
                app.user = static_cast<uid_t>(*value);
        }
    }
    if (!haveExecutable || !app.executable.starts_with('/'))
        return std::nullopt;
    return app;
}

namespace {

// Why an entry with these attributes could be replaced by someone other than
// root or the calling user, or nothing. A sticky folder may be writable by all.
const char *replaceableReason(const struct stat &info, bool folder, uid_t self)
{
    if (info.st_uid != 0 && info.st_uid != self)
        return "owned by another user";
    const bool sticky = folder && (info.st_mode & S_ISVTX);
    // A root-owned folder with mode 1777 passes, one with 0775 does not. Links are exempt because
    // Linux shows them as 0777.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky && !S_ISLNK(info.st_mode))
        return "writable by other users";
    return nullptr;
}

// The record's file opened by a walk from the root ("/", or the simulated root
// for a path under it) one component at a time, no link followed, every folder
// and the file itself checked on the descriptor that was opened.
UniqueFd openRecord(const std::filesystem::path &file)
{
    const uid_t self = ::geteuid();
    std::filesystem::path start = "/";
    std::filesystem::path rest = file.lexically_normal().relative_path();
    const auto root = simRoot();
    if (!root.empty()) {
        // With the root `/sim`, `/sim/etc/app` is walked as `etc/app` from `/sim`; a path outside
        // the root gives a leading `..` here and is walked from `/`.
        const auto inside = file.lexically_normal().lexically_relative(root.lexically_normal());
        if (!inside.empty() && *inside.begin() != "..") {
            start = root;
            rest = inside;
        }
    }
    if (!file.is_absolute() || rest.empty())
        return {};
    UniqueFd folder(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || replaceableReason(info, true, self))
        return {};
    const auto last = std::prev(rest.end());
    for (auto part = rest.begin(); part != last; ++part) {
        if (*part == ".." || *part == ".")
            return {};
        // Opening relative to the folder just checked means that renaming a parent later cannot
        // redirect the walk. O_DIRECTORY makes a link fail here; O_PATH with O_NOFOLLOW alone
        // would open the link itself.
        UniqueFd next(::openat(folder.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &info) != 0 || replaceableReason(info, true, self))
            return {};
        folder = std::move(next);
    }
    // O_NONBLOCK keeps a FIFO at this name from blocking the open; the S_ISREG test then refuses
    // it.
    UniqueFd fd(::openat(folder.get(), last->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || replaceableReason(info, false, self))
        return {};
    return fd;
}

} // namespace

// Goes from the file up to the root, because whoever can write a folder can swap what lies in it.
// The first finding is returned, and an entry that cannot be examined counts as one.
std::optional<std::string> replaceableBy(const std::filesystem::path &file, const std::string &fileWord)
{
    const uid_t self = ::geteuid();
    std::filesystem::path current = file;
    bool first = true;
    for (;;) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0)
            return "cannot read " + current.string() + ": " + std::strerror(errno);
        const std::string what = (first ? fileWord : std::string("folder")) + " ";
        if (const char *reason = replaceableReason(info, !first, self)) {
            if (info.st_uid != 0 && info.st_uid != self)
                return "the " + what + current.string() + " is owned by user " + std::to_string(info.st_uid) +
                       ", not by root";
            return "the " + what + current.string() + " is " + reason;
        }
        if (current == current.root_path() || !current.has_parent_path())
            break;
        current = current.parent_path();
        first = false;
    }
    return std::nullopt;
}

// An absent, refused, unreadable or malformed record gives nullopt alike, so the caller cannot
// tell these cases apart.
std::optional<InstalledApp> readInstalledApp(const std::filesystem::path &file)
{
    const auto fd = openRecord(file);
    if (!fd)
        return std::nullopt;
    const auto text = readToEnd(fd.get(), kInstalledAppRecordLimit);
    if (!text)
        return std::nullopt;
    return parseInstalledAppRecord(*text);
}

} // namespace vorn::platform
