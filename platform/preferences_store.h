// The per-user preferences store (our stand-in for the user defaults): typed
// boolean, integer and string values under text keys, kept as one JSON object in
// $HOME/Library/Application Support/vornapp/preferences.json (keys in insertion
// order). Reads come from memory; every change re-reads the file under a lock,
// applies itself and writes the file atomically (temporary file, flush, rename),
// so the app and the host may both hold a store of the same file.
//
// Failures are PreferencesError values of four kinds: a value of another type
// than asked, a file that is not a JSON object, access refused by the system, and
// any other file failure (a write error). A format error names its offset only, never an
// excerpt of the file.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::platform {

// io: any other failure of the file system, a failed write above all.
enum class PreferencesErrorKind { typeMismatch, format, accessDenied, io };

// The kind's name as it appears at the start of the error text:
// "TypeError", "FormatException", "PathAccessException", "FileSystemException".
const char *preferencesErrorKindName(PreferencesErrorKind kind);

class PreferencesError : public std::runtime_error {
public:
    PreferencesError(PreferencesErrorKind kind, const std::string &message, int osError = 0);
    PreferencesErrorKind kind() const { return _kind; }
    // errno of the failed system call, or 0.
    int osError() const { return _osError; }

private:
    PreferencesErrorKind _kind;
    int _osError;
};

class PreferencesStore {
public:
    // The file of the user's store: appSupportFolder()/preferences.json.
    static std::filesystem::path defaultPath();

    // Opens (reads) the store at path; a missing file is an empty store and is
    // created by the first change. Throws PreferencesError (format, accessDenied).
    static std::shared_ptr<PreferencesStore> open(const std::filesystem::path &path = defaultPath());

    const std::filesystem::path &path() const { return _path; }

    bool containsKey(const std::string &key) const;
    std::vector<std::string> keys() const;

    // Nothing when the key is absent; a typeMismatch error when the stored value
    // has another type.
    std::optional<bool> getBool(const std::string &key) const;
    std::optional<int64_t> getInt(const std::string &key) const;
    std::optional<std::string> getString(const std::string &key) const;

    // Write through at once. Throw PreferencesError (accessDenied, io, or
    // format when the file on disk was corrupted meanwhile).
    void setBool(const std::string &key, bool value);
    void setInt(const std::string &key, int64_t value);
    void setString(const std::string &key, const std::string &value);
    // Answers whether the key was present.
    bool remove(const std::string &key);

    // Reads the file again (a change by another holder). Throws as open.
    void reload();

private:
    explicit PreferencesStore(std::filesystem::path path);
    void change(const std::string &key, const std::optional<nlohmann::ordered_json> &value);
    const nlohmann::ordered_json *find(const std::string &key) const;

    std::filesystem::path _path;
    mutable std::mutex _mutex;
    nlohmann::ordered_json _values = nlohmann::ordered_json::object();
};

} // namespace vorn::platform
