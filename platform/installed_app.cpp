#include "platform/installed_app.h"

#include "platform/numbers.h"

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
        if (info.st_uid != 0 && info.st_uid != self)
            return "the " + what + current.string() + " is owned by user " + std::to_string(info.st_uid) +
                   ", not by root";
        const bool sticky = !first && (info.st_mode & S_ISVTX);
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky && !S_ISLNK(info.st_mode))
            return "the " + what + current.string() + " is writable by other users";
        if (current == current.root_path() || !current.has_parent_path())
            break;
        current = current.parent_path();
        first = false;
    }
    return std::nullopt;
}

std::optional<InstalledApp> readInstalledApp(const std::filesystem::path &file)
{
    if (replaceableBy(file))
        return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    struct stat info {};
    bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    while (usable) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        usable = text.size() <= kInstalledAppRecordLimit;
    }
    ::close(fd);
    if (!usable)
        return std::nullopt;
    return parseInstalledAppRecord(text);
}

} // namespace vorn::platform
