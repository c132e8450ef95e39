// Shared fixture of the app-service tests: a scripted core channel that answers
// "startup", a preferences store in a temporary home, an in-memory secure store,
// a recording URL opener, and the language pin.
#pragma once

#include "app/core_request.h"
#include "app/safe_shared_preferences.h"
#include "platform/secure_store.h"
#include "platform/url_opener.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"
#include "tests/unit/app/foundations_support.h"
#include "tests/unit/app/language_pin.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn::test {

struct Language : PinnedLanguage {
    explicit Language(QLocale::Language language) : PinnedLanguage(QLocale(language)) {}
};

struct ServiceTest : FoundationsTest {
    platform::ScriptedChannel core{"vornapp/core"};
    platform::ScopedMemorySecureStore secrets;
    platform::ScopedRecordingUrlOpener opener;

    ServiceTest()
    {
        app::CoreRequest::resetForTesting();
        core.answer("startup", platform::ScriptedAnswer::value());
    }
    ~ServiceTest() override { app::CoreRequest::resetForTesting(); }

    // The store of the temporary home (created on first use).
    std::shared_ptr<app::PreferencesStore> prefs() const { return app::loadSharedPreferencesSafely(); }
    // A store file that cannot be read: the loader answers that there is no store.
    void breakPreferences()
    {
        app::resetSharedPreferencesForTesting();
        writeFile(prefsFile(), "not json");
    }

    // Scripts the next "request" answer: the core's envelope with status and body text.
    void answerRequest(int status, const std::string &body,
                       nlohmann::ordered_json headers = nlohmann::ordered_json::object())
    {
        nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
        envelope["status_code"] = status;
        envelope["body"] = body;
        envelope["headers"] = headers;
        core.answerOnce("request", platform::ScriptedAnswer::value(envelope.dump()));
    }

    // The decoded "body" argument of the last "request".
    nlohmann::ordered_json lastRequestBody() const
    {
        const auto call = core.lastCall("request");
        if (!call)
            return nullptr;
        const auto *body = call->argument("body");
        if (!body || !body->asString())
            return nullptr;
        return nlohmann::ordered_json::parse(*body->asString());
    }

    std::string lastRequestArgument(const char *key) const
    {
        const auto call = core.lastCall("request");
        const auto *value = call ? call->argument(key) : nullptr;
        return value && value->asString() ? *value->asString() : std::string();
    }

    // The exception's message, or "<no failure>".
    template <typename E, typename T> QString failureOf(QCoro::Task<T> task)
    {
        try {
            runTask(std::move(task));
        } catch (const E &e) {
            return e.message();
        }
        return QStringLiteral("<no failure>");
    }
};

} // namespace vorn::test
