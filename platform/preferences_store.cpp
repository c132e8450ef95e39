/*
 * Keeps a JSON object of settings in memory and on disk, with the disk copy deciding on every
 * write. The getters hold the mutex and look only at _values. The setters and remove all go
 * through change, which takes the mutex, then the file lock, parses the file afresh, alters one
 * key, replaces the file and finally adopts the result in memory. reload takes no file lock,
 * because a replaced file is seen either old or new. Failed system calls and unusable content
 * surface as PreferencesError.
 */
#include "platform/preferences_store.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::platform {
namespace {

using json = nlohmann::ordered_json;

constexpr const char *kFileName = "preferences.json";

// Codes that mean a refusal, not a malfunction. A read-only file system counts as one, so EROFS
// also ends as accessDenied.
bool isAccessErrno(int code)
{
    return code == EACCES || code == EPERM || code == EROFS;
}

// The code is a parameter because building the message may itself change errno. For EACCES the
// text starts with "PathAccessException: " and ends with "errno = 13)" on Linux.
[[noreturn]] void throwFileError(const std::string &what, const std::filesystem::path &path, int code)
{
    const auto kind = isAccessErrno(code) ? PreferencesErrorKind::accessDenied : PreferencesErrorKind::io;
    throw PreferencesError(kind,
                           std::string(preferencesErrorKindName(kind)) + ": " + what + ", path = '" + path.string() +
                               "' (OS Error: " + std::strerror(code) + ", errno = " + std::to_string(code) + ")",
                           code);
}

// The file's content, or nothing when it does not exist.
std::optional<std::string> readFile(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throwFileError("Cannot open file", path, errno);
    }
    std::string content;
    char buffer[8192];
    while (true) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close may overwrite errno.
            const int code = errno;
            ::close(fd);
            throwFileError("Cannot read file", path, code);
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return content;
}

json parseStore(const std::optional<std::string> &content)
{
    // A missing, empty or blank file is an empty store, not a format error, so the first change
    // can fill it.
    if (!content || content->find_first_not_of(" \t\r\n") == std::string::npos)
        return json::object();
    json value;
    try {
        value = json::parse(*content);
    } catch (const json::parse_error &error) {
        // The offset only: the file may hold personal data.
        throw PreferencesError(PreferencesErrorKind::format,
                               std::string("FormatException: the preferences file is not valid JSON (offset ") +
                                   std::to_string(error.byte) + ")");
    }
    // Text such as [] or 3 is valid JSON but has no keys to look up.
    if (!value.is_object())
        throw PreferencesError(PreferencesErrorKind::format,
                               std::string("FormatException: the preferences file holds a JSON ") + value.type_name() +
                                   " instead of an object");
    return value;
}

// The folder is made before the file because the first change may come before either exists. The
// modes ask for access by the owner alone. Both failures are turned into PreferencesError here, so
// callers of the store meet one exception type for them.
void writeAtomically(const std::filesystem::path &path, const std::string &data)
{
    try {
        createDirectories(path.parent_path(), 0700);
    } catch (const std::filesystem::filesystem_error &error) {
        throwFileError("Cannot create directory", path.parent_path(), error.code().value());
    }
    try {
        replaceFileAtomically(path, data, 0600);
    } catch (const std::system_error &error) {
        throwFileError("Cannot write file", path, error.code().value());
    }
}

// Serialises changes of one file across holders and processes.
class FileLock {
public:
    // The lock sits on a separate file, the path with ".lock" added. The preferences file itself
    // is replaced on every write, so a lock on it would stay with the old inode while the next
    // holder locked the new one, and both would go ahead. The folder must exist before the lock
    // file can be created, hence the step here as well as in writeAtomically.
    explicit FileLock(const std::filesystem::path &path)
    {
        try {
            createDirectories(path.parent_path(), 0700);
        } catch (const std::filesystem::filesystem_error &error) {
            throwFileError("Cannot create directory", path.parent_path(), error.code().value());
        }
        const auto lockPath = path.string() + ".lock";
        _fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!_fd)
            throwFileError("Cannot open file", lockPath, errno);
        while (::flock(_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    // Closing it releases the lock. Each FileLock opens its own description, and flock belongs to
    // that, so two stores within one process exclude each other too.
    UniqueFd _fd;
};

// Common part of the getters; check is the json member function that tests for the wanted type. An
// absent key (null pointer) gives nothing, but a key stored with JSON null is present and fails
// the check with typeMismatch. value points into _values, so the caller keeps _mutex locked until
// the copy is returned.
template <typename T>
std::optional<T> typed(const json *value, const std::string &key, bool (json::*check)() const noexcept,
                       const char *typeName)
{
    if (value == nullptr)
        return std::nullopt;
    if (!(value->*check)())
        throw PreferencesError(PreferencesErrorKind::typeMismatch, std::string("TypeError: the value of '") + key +
                                                                       "' is a " + value->type_name() + ", not a " +
                                                                       typeName);
    return value->get<T>();
}

} // namespace

const char *preferencesErrorKindName(PreferencesErrorKind kind)
{
    switch (kind) {
    case PreferencesErrorKind::typeMismatch:
        return "TypeError";
    case PreferencesErrorKind::format:
        return "FormatException";
    case PreferencesErrorKind::accessDenied:
        return "PathAccessException";
    case PreferencesErrorKind::io:
        return "FileSystemException";
    }
    // Reached only by a value outside the enumeration.
    return "FileSystemException";
}

PreferencesError::PreferencesError(PreferencesErrorKind kind, const std::string &message, int osError)
    : std::runtime_error(message), _kind(kind), _osError(osError)
{
}

std::filesystem::path PreferencesStore::defaultPath()
{
    return appSupportFolderOrTemp() / kFileName;
}

PreferencesStore::PreferencesStore(std::filesystem::path path) : _path(std::move(path)) {}

// The constructor is private, which std::make_shared could not call, hence the plain new. If
// reload throws, the store is destroyed and the caller gets no half-opened one.
std::shared_ptr<PreferencesStore> PreferencesStore::open(const std::filesystem::path &path)
{
    std::shared_ptr<PreferencesStore> store(new PreferencesStore(path));
    store->reload();
    return store;
}

void PreferencesStore::reload()
{
    // Read and parsed before the mutex is taken: getters need not wait for the disk, and a failure
    // leaves the old values in place.
    auto values = parseStore(readFile(_path));
    std::lock_guard lock(_mutex);
    _values = std::move(values);
}

// Takes no lock itself: callers already hold _mutex, and locking it twice in one thread is not
// allowed. The pointer is good only while they hold it, since change and reload replace _values.
const nlohmann::ordered_json *PreferencesStore::find(const std::string &key) const
{
    const auto it = _values.find(key);
    return it == _values.end() ? nullptr : &*it;
}

bool PreferencesStore::containsKey(const std::string &key) const
{
    std::lock_guard lock(_mutex);
    return find(key) != nullptr;
}

std::vector<std::string> PreferencesStore::keys() const
{
    std::lock_guard lock(_mutex);
    std::vector<std::string> result;
    for (const auto &item : _values.items())
        result.push_back(item.key());
    return result;
}

std::optional<bool> PreferencesStore::getBool(const std::string &key) const
{
    std::lock_guard lock(_mutex);
    return typed<bool>(find(key), key, &json::is_boolean, "bool");
}

std::optional<int64_t> PreferencesStore::getInt(const std::string &key) const
{
    std::lock_guard lock(_mutex);
    // Signed and unsigned integers both pass the check; 3.0 in the file is a float and gives
    // typeMismatch.
    return typed<int64_t>(find(key), key, &json::is_number_integer, "int");
}

std::optional<std::string> PreferencesStore::getString(const std::string &key) const
{
    std::lock_guard lock(_mutex);
    return typed<std::string>(find(key), key, &json::is_string, "String");
}

void PreferencesStore::setBool(const std::string &key, bool value)
{
    // An old value of another type is simply replaced; only the getters compare types.
    change(key, json(value));
}

void PreferencesStore::setInt(const std::string &key, int64_t value)
{
    change(key, json(value));
}

void PreferencesStore::setString(const std::string &key, const std::string &value)
{
    change(key, json(value));
}

bool PreferencesStore::remove(const std::string &key)
{
    // containsKey has released the mutex when it returns. Holding it across both calls would
    // deadlock, because change locks it again.
    const bool present = containsKey(key);
    change(key, std::nullopt);
    return present;
}

// Sets the key when a value is given and removes it when not.
void PreferencesStore::change(const std::string &key, const std::optional<json> &value)
{
    std::lock_guard lock(_mutex);
    FileLock fileLock(_path);
    // Must come after both locks. If two processes each started from an older copy, one setting x
    // and the other y, the later write would drop the earlier one; read here, the file already
    // holds it.
    auto values = parseStore(readFile(_path));
    if (value)
        values[key] = *value;
    else if (!values.contains(key)) {
        // The file stays untouched, but the fresh copy is kept, so changes by other holders become
        // visible in memory.
        _values = std::move(values);
        return; // nothing to write
    } else
        values.erase(key);
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw and the change would fail.
    writeAtomically(_path, values.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    _values = std::move(values);
}

} // namespace vorn::platform
