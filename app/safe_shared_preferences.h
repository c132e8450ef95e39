// The guarded way to the preferences store: every reader and writer of the UI
// code gets the store only through loadSharedPreferencesSafely, which answers
// "no store" (nullptr) instead of failing. A store that the system refuses to
// open is given up for the rest of the process; other failures (a corrupt file)
// are recorded in the crash log and tried again at the next call.
#pragma once

#include "platform/preferences_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorn::app {

using PreferencesStore = platform::PreferencesStore;

// The store, or nullptr. The first store opened is kept for the process.
std::shared_ptr<PreferencesStore> loadSharedPreferencesSafely();

// Decodes a stored JSON text that must be an object; never fails on bad data:
// blank text gives nothing; another JSON value gives nothing and the debug line
// "[<source>] expected JSON object, got <kind>"; a format error is recorded in
// the crash log under source (offset only, never an excerpt) and printed as
// "[<source>] invalid JSON: <error>".
std::optional<nlohmann::ordered_json> decodeJsonObjectSafely(const std::string &text, const std::string &source);

// Test seams: where the store lives (default PreferencesStore::defaultPath()),
// and a reset of the process-wide state (the unavailable flag, the kept store).
void setSharedPreferencesPathForTesting(std::filesystem::path path);
void resetSharedPreferencesForTesting();
bool sharedPreferencesUnavailableForTesting();

} // namespace vorn::app
