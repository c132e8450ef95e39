#include "app/desktop_prefs.h"

#include "app/crash_logger.h"
#include "app/safe_shared_preferences.h"
#include "platform/atomic_file.h"
#include "platform/change_note.h"
#include "platform/debug_log.h"
#include "platform/mac_path.h"
#include "platform/marker_folder.h"
#include "platform/user_folders.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::app {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> &migrationDone()
{
    static std::atomic<bool> done{false};
    return done;
}

[[noreturn]] void throwErrno(const std::string &what, const fs::path &path)
{
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// lstat: a link counts as present and is never followed.
bool entryExists(const fs::path &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isRegularFile(const fs::path &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void removeIfPresent(const fs::path &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throwErrno("cannot remove", path);
}

// Whether the entry is a marker that counts for the helper and the host: a
// regular file of this user's or root's (another user's file, or anything but a
// regular file, is there but counts as absent).
bool isCountingMarker(const fs::path &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && !platform::markerFileDoubt(info, ::geteuid());
}

void createEmptyMarker(const fs::path &path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (errno != EEXIST)
            throwErrno("cannot create", path);
        if (isCountingMarker(path))
            return; // already there
        // Something that would not count (left from a time when others could
        // write the folder): removed, then created anew.
        removeIfPresent(path);
    }
    throwErrno("cannot create", path);
}

// The shared folder, made with mode 755 whatever the umask when it is missing
// (the install script makes it its user's own; a folder others can write makes
// every marker in it count as absent).
void ensureSharedDirectory()
{
    const auto dir = DesktopPrefs::sharedMarkerDirectory();
    fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0755) == 0) {
        if (::chmod(dir.c_str(), 0755) != 0)
            throwErrno("cannot set the mode of", dir);
    } else if (errno != EEXIST) {
        throwErrno("cannot create", dir);
    }
}

// A failed marker write leaves the helper and the host going by something else
// than the settings (another user may have taken the marker's name first, or
// the folder is not writable): said on standard error every time and written
// to the log file (not reported) once while the same failure lasts.
std::map<std::string, platform::ChangeNote> &failuresSaid()
{
    static std::map<std::string, platform::ChangeNote> said;
    return said;
}
std::mutex &failuresMutex()
{
    static std::mutex mutex;
    return mutex;
}

void noteSyncOutcome(const char *what, const std::string &failure)
{
    const std::string line = std::string("[DesktopPrefs] Failed to sync ") + what + " marker: " + failure;
    if (!failure.empty())
        platform::debugLog(line);
    platform::ChangeNote *said = nullptr;
    {
        std::lock_guard lock(failuresMutex());
        said = &failuresSaid()[what];
    }
    if (said->changed(failure))
        CrashLogger::recordError(
            "DesktopPrefs",
            std::make_exception_ptr(std::runtime_error(std::string("Failed to sync ") + what + " marker: " + failure)),
            {}, {.fatal = false, .remote = false});
}

// Copies a regular file without following links on either side.
void copyFile(const fs::path &source, const fs::path &target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throwErrno("cannot open", source);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        errno = code;
        throwErrno("cannot create", target);
    }
    std::array<char, 4096> buffer{};
    try {
        while (true) {
            const auto count = ::read(in, buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("cannot read", source);
            }
            if (count == 0)
                break;
            platform::writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(count)), target);
        }
    } catch (...) {
        ::close(in);
        ::close(out);
        ::unlink(target.c_str());
        throw;
    }
    ::close(in);
    ::close(out);
}

void moveLegacy(const fs::path &source, const fs::path &target, const std::string &name)
{
    if (!entryExists(source))
        return;
    // A link or other special file is never carried into the shared folder.
    if (entryExists(target) || !isRegularFile(source)) {
        if (::unlink(source.c_str()) != 0)
            platform::debugLog("[DesktopPrefs] Failed to remove legacy " + name + " marker: " + std::strerror(errno));
        return;
    }
    try {
        ensureSharedDirectory();
        if (::rename(source.c_str(), target.c_str()) == 0)
            return;
        copyFile(source, target);
        if (::unlink(source.c_str()) != 0)
            throwErrno("cannot remove", source);
    } catch (const std::exception &error) {
        platform::debugLog("[DesktopPrefs] Failed to migrate " + name + " marker: " + error.what());
    }
}

template <typename F> void syncMarker(const char *what, F &&body)
{
    try {
        DesktopPrefs::migrateLegacyCoreMarkerFiles();
        ensureSharedDirectory();
        body(DesktopPrefs::sharedMarkerDirectory());
    } catch (const std::exception &error) {
        noteSyncOutcome(what, error.what());
        return;
    }
    noteSyncOutcome(what, {});
}

bool loadBool(const char *key, bool fallback)
{
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return fallback;
    return store->getBool(key).value_or(fallback);
}

// The stored form of a boolean whose default is kept by removing the key.
void saveBool(const char *key, bool value, bool removedValue)
{
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return;
    if (value == removedValue)
        store->remove(key);
    else
        store->setBool(key, value);
}

} // namespace

int normalizedProxyPort(int64_t port)
{
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultProxyPort;
}

fs::path DesktopPrefs::sharedMarkerDirectory()
{
    return platform::macPath(kSharedMarkerDirectory);
}

bool DesktopPrefs::loadTunEnabled()
{
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return false;
    if (const auto value = store->getBool(kPrefTunEnabled))
        return *value;
    return store->getBool(kPrefLegacyWintunEnabled).value_or(false);
}

bool DesktopPrefs::loadTrayIconVisible()
{
    return loadBool(kPrefTrayIconVisible, true);
}

bool DesktopPrefs::loadAutoConnectOnLaunch()
{
    return loadBool(kPrefAutoConnectOnLaunch, false);
}

bool DesktopPrefs::loadAllowLanEnabled()
{
    return loadBool(kPrefAllowLanEnabled, false);
}

bool DesktopPrefs::loadSystemProxyAutoEnabled()
{
    return loadBool(kPrefSystemProxyAutoEnabled, true);
}

int DesktopPrefs::loadProxyPort()
{
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return kDefaultProxyPort;
    return normalizedProxyPort(store->getInt(kPrefProxyPort).value_or(kDefaultProxyPort));
}

void DesktopPrefs::saveTrayIconVisible(bool visible)
{
    saveBool(kPrefTrayIconVisible, visible, true);
}

void DesktopPrefs::saveAutoConnectOnLaunch(bool enabled)
{
    saveBool(kPrefAutoConnectOnLaunch, enabled, false);
}

void DesktopPrefs::saveAllowLanEnabled(bool enabled)
{
    saveBool(kPrefAllowLanEnabled, enabled, false);
}

void DesktopPrefs::saveSystemProxyAutoEnabled(bool enabled)
{
    if (!loadSharedPreferencesSafely())
        return;
    saveBool(kPrefSystemProxyAutoEnabled, enabled, true);
    syncDisabledSystemProxyMarker(enabled);
}

void DesktopPrefs::saveProxyPort(int port)
{
    const auto store = loadSharedPreferencesSafely();
    if (!store)
        return;
    const int normalized = normalizedProxyPort(port);
    if (normalized == kDefaultProxyPort)
        store->remove(kPrefProxyPort);
    else
        store->setInt(kPrefProxyPort, normalized);
    syncPortMarker(normalized);
}

void DesktopPrefs::syncIsTunModeMarker(bool enabled)
{
    syncMarker(kMarkerIsTunMode, [enabled](const fs::path &dir) {
        if (enabled)
            createEmptyMarker(dir / kMarkerIsTunMode);
        else
            removeIfPresent(dir / kMarkerIsTunMode);
        removeIfPresent(dir / kMarkerLegacyTun);
    });
}

void DesktopPrefs::syncDisabledSystemProxyMarker(bool autoEnabled)
{
    syncMarker(kMarkerDisabledSystemProxy, [autoEnabled](const fs::path &dir) {
        if (autoEnabled)
            removeIfPresent(dir / kMarkerDisabledSystemProxy);
        else
            createEmptyMarker(dir / kMarkerDisabledSystemProxy);
    });
}

void DesktopPrefs::syncPortMarker(int port)
{
    syncMarker(kMarkerPort, [port](const fs::path &dir) {
        const int normalized = normalizedProxyPort(port);
        if (normalized == kDefaultProxyPort)
            removeIfPresent(dir / kMarkerPort);
        else
            platform::replaceFileAtomically(dir / kMarkerPort, std::to_string(normalized), 0644);
    });
}

void DesktopPrefs::syncAllMarkers(int port)
{
    if (loadSharedPreferencesSafely()) {
        // A setting stored with another type leaves its marker as it is.
        try {
            syncIsTunModeMarker(loadTunEnabled());
        } catch (const std::exception &error) {
            noteSyncOutcome(kMarkerIsTunMode, error.what());
        }
        try {
            syncDisabledSystemProxyMarker(loadSystemProxyAutoEnabled());
        } catch (const std::exception &error) {
            noteSyncOutcome(kMarkerDisabledSystemProxy, error.what());
        }
    }
    syncPortMarker(port);
}

void DesktopPrefs::migrateLegacyCoreMarkerFiles()
{
    if (migrationDone().exchange(true))
        return;
    const auto perUser = platform::appSupportFolder();
    if (perUser.empty())
        return; // HOME unset or empty
    const auto core = perUser / "Core";
    const auto shared = sharedMarkerDirectory();
    for (const char *name : {kMarkerIsTunMode, kMarkerDisabledSystemProxy, kMarkerPort}) {
        moveLegacy(core / name, shared / name, name);
        moveLegacy(perUser / name, shared / name, name);
    }
    if (!entryExists(shared / kMarkerIsTunMode))
        moveLegacy(core / kMarkerLegacyTun, shared / kMarkerIsTunMode, kMarkerLegacyTun);
}

void DesktopPrefs::resetForTesting()
{
    migrationDone() = false;
    std::lock_guard lock(failuresMutex());
    for (auto &[what, said] : failuresSaid())
        said.reset();
}

} // namespace vorn::app
