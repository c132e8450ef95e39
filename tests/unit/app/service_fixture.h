// Shared fixture of the app-service tests: a scripted core channel that answers
// "startup", an in-memory preferences store and secure store, a recording URL
// opener, and the language switch.
#pragma once

#include "app/core_request.h"
#include "app/service_seams.h"
#include "platform/channels/scripted_channel.h"
#include "platform/secure_store.h"
#include "platform/url_opener.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn::test {

class Language {
public:
    explicit Language(QLocale::Language language) { QLocale::setDefault(QLocale(language)); }
    ~Language() { QLocale::setDefault(QLocale::c()); }
};

struct ServiceTest : ::testing::Test {
    platform::ScriptedChannel core{"vornapp/core"};
    platform::ScopedMemorySecureStore secrets;
    platform::ScopedRecordingUrlOpener opener;
    std::shared_ptr<app::MemoryServicePreferences> prefs = std::make_shared<app::MemoryServicePreferences>();
    bool prefsAvailable = true;

    ServiceTest()
    {
        app::CoreRequest::resetForTesting();
        core.answer("startup", platform::ScriptedAnswer::value());
        app::setServicePreferencesLoader([this]() -> std::shared_ptr<app::ServicePreferences> {
            return prefsAvailable ? prefs : nullptr;
        });
    }
    ~ServiceTest() override
    {
        app::setServicePreferencesLoader(nullptr);
        app::CoreRequest::resetForTesting();
    }

    // Scripts the next "request" answer: the core's envelope with status and body text.
    void answerRequest(int status, const std::string &body, nlohmann::ordered_json headers = nlohmann::ordered_json::object())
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
    template<typename E, typename T>
    QString failureOf(QCoro::Task<T> task)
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
