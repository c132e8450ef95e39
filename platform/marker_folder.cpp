/*
 * Decides whether marker files in a folder count, by who owns them and who could have put them
 * there. The constructor opens and judges the folder once, and the lookups then work relative to
 * that descriptor. A folder that fails leaves no descriptor, so lookups answer as if no marker
 * existed. Doubts about single files are appended to a string of the caller's.
 */
#include "platform/marker_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorn::platform {
namespace {

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

void addDoubt(std::string *doubts, const char *name, const std::string &why)
{
    if (doubts != nullptr)
        doubts->append(name).append(": ").append(why).append("; ");
}

} // namespace

MarkerFolder::MarkerFolder(const std::filesystem::path &folder, std::optional<uid_t> user) : _user(user)
{
    _fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!_fd) {
        // Saved at once, because the lstat below may overwrite errno.
        const int error = errno;
        // A missing folder is no cause for doubt: the descriptor stays empty and so does the
        // reason.
        if (error == ENOENT)
            return;
        // The errno for a refused link does not reliably tell it from other failures, so lstat
        // settles which reason to give.
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            _doubt = "the folder is a link";
        else if (error == ENOTDIR)
            _doubt = "the folder is not a directory";
        else
            _doubt = std::string("the folder cannot be opened: ") + std::strerror(error);
        return;
    }
    struct stat info {};
    if (::fstat(_fd.get(), &info) != 0)
        _doubt = std::string("the folder cannot be looked at: ") + std::strerror(errno);
    else if (info.st_uid != 0 && info.st_uid != _user)
        _doubt = "the folder belongs to uid " + std::to_string(info.st_uid);
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        _doubt = "others than its owner may write in the folder (mode " + octal(info.st_mode) + ")";
    // Any doubt also gives up the descriptor, so nothing can be read through a folder that was
    // refused.
    if (!_doubt.empty())
        _fd.reset();
}

std::optional<std::string> markerFileDoubt(const struct stat &file, std::optional<uid_t> user)
{
    if (!S_ISREG(file.st_mode))
        return "not a regular file";
    // Without a user the comparison with the empty optional is always unequal, so only root's
    // files pass.
    if (file.st_uid != 0 && file.st_uid != user)
        return "it belongs to uid " + std::to_string(file.st_uid);
    return std::nullopt;
}

bool MarkerFolder::present(const char *name, std::string *doubts) const
{
    if (!trusted())
        return false;
    struct stat info {};
    if (::fstatat(_fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (const auto doubt = markerFileDoubt(info, _user)) {
        addDoubt(doubts, name, *doubt);
        return false;
    }
    return true;
}

PortMarker MarkerFolder::port(const char *name, std::string *doubts) const
{
    if (!trusted())
        return {};
    // Only a regular file is opened at all.
    struct stat info {};
    if (::fstatat(_fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    if (const auto doubt = markerFileDoubt(info, _user)) {
        addDoubt(doubts, name, *doubt);
        return {PortMarker::State::Unusable, 0, 0};
    }
    // What counts is the file that was read, judged by its own descriptor.
    auto marker = lookAtPortMarkerAt(_fd.get(), name, &info);
    if (marker.state != PortMarker::State::Usable) {
        // A missing marker is an ordinary answer and adds no doubt.
        if (marker.state == PortMarker::State::Unusable)
            addDoubt(doubts, name, "it holds no port");
        return marker;
    }
    // The name may have come to stand for another file after the first look, so type and owner are
    // checked again on the file that was read.
    if (const auto doubt = markerFileDoubt(info, _user)) {
        addDoubt(doubts, name, *doubt);
        return {PortMarker::State::Unusable, 0, 0};
    }
    return marker;
}

} // namespace vorn::platform
