/*
 * Opens the preferences store on first demand and shares that one instance through a mutex-guarded
 * process-wide state. Each call checks the unavailable flag, then the kept store, and only then
 * tries to open the file, turning a failed open into a null result. The JSON decoder is
 * independent of that state and reports bad text without quoting it.
 */
#include "app/safe_shared_preferences.h"

#include "app/crash_logger.h"
#include "app/error_text.h"
#include "app/filesystem_errors.h"
#include "platform/debug_log.h"

#include <mutex>

namespace vorn::app {
namespace {

struct State {
    std::mutex mutex;
    bool unavailable = false;
    std::shared_ptr<PreferencesStore> store;
    std::optional<std::filesystem::path> pathOverride;
};

State &state()
{
    // A function-local static is initialised on first use, and thread-safely, so callers in other
    // static initialisers also find it ready.
    static State s;
    return s;
}

} // namespace

std::shared_ptr<PreferencesStore> loadSharedPreferencesSafely()
{
    auto &s = state();
    std::filesystem::path path;
    {
        std::lock_guard lock(s.mutex);
        // The flag is tested before the kept store, so once it is set every caller gets nullptr,
        // even if another thread managed to open a store.
        if (s.unavailable)
            return nullptr;
        if (s.store)
            return s.store;
        path = s.pathOverride.value_or(PreferencesStore::defaultPath());
    }
    try {
        // The file is opened without holding the mutex, so slow disk access does not block other
        // callers. Two threads may therefore both open it; the first to store its instance wins
        // and the other drops its own and returns the shared one.
        auto store = PreferencesStore::open(path);
        std::lock_guard lock(s.mutex);
        if (!s.store)
            s.store = std::move(store);
        return s.store;
    } catch (...) {
        const auto error = std::current_exception();
        // Only access denial sets the flag. After other errors both flag and store stay unset, so
        // the next call opens the file again.
        if (isFilesystemAccessDeniedError(error)) {
            {
                std::lock_guard lock(s.mutex);
                s.unavailable = true;
            }
            CrashLogger::recordError(kCrashSourcePreferences, error, {}, {.fatal = false, .remote = false});
            platform::debugLog("[Prefs] preferences store unavailable (access denied): " + errorText(error));
        } else {
            CrashLogger::recordError(kCrashSourcePreferences, error, {}, {.fatal = false, .remote = true});
            platform::debugLog("[Prefs] preferences store failed to load: " + errorText(error));
        }
        return nullptr;
    }
}

std::optional<nlohmann::ordered_json> decodeJsonObjectSafely(const std::string &text, const std::string &source)
{
    // Blank text counts as no value; without this test the parser would reject it and an error
    // would be recorded.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
        return std::nullopt;
    nlohmann::ordered_json value;
    try {
        value = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error &error) {
        // The kind and offset only: the text may hold an access token.
        try {
            // Thrown and caught at once to obtain an exception_ptr, the form that recordError and
            // errorText take, with a message built here in place of the parser's own.
            throw platform::PreferencesError(platform::PreferencesErrorKind::format,
                                             "FormatException: invalid JSON (offset " + std::to_string(error.byte) +
                                                 ")");
        } catch (...) {
            const auto formatError = std::current_exception();
            CrashLogger::recordError(source, formatError);
            platform::debugLog("[" + source + "] invalid JSON: " + errorText(formatError));
        }
        return std::nullopt;
    }
    // Valid JSON of another kind, such as [1,2], is only printed and does not enter the crash log.
    if (!value.is_object()) {
        platform::debugLog("[" + source + "] expected JSON object, got " + value.type_name());
        return std::nullopt;
    }
    return value;
}

void setSharedPreferencesPathForTesting(std::filesystem::path path)
{
    std::lock_guard lock(state().mutex);
    state().pathOverride = std::move(path);
    // Dropping the kept store makes the next load open the new path. The unavailable flag stays as
    // it is, so after an access denial resetSharedPreferencesForTesting has to run first.
    state().store.reset();
}

void resetSharedPreferencesForTesting()
{
    std::lock_guard lock(state().mutex);
    state().unavailable = false;
    state().store.reset();
    state().pathOverride.reset();
}

bool sharedPreferencesUnavailableForTesting()
{
    std::lock_guard lock(state().mutex);
    return state().unavailable;
}

} // namespace vorn::app
