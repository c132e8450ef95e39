// Scenario harness of the main screen's connection controller: the four channels
// it talks to ("vornapp/core", "vornapp/system_proxy", "vornapp/vpn_tunnel",
// "vornapp/desktop_launch") scripted on one journal that keeps every call of
// every channel in arrival order, a small fake core behind "vornapp/core"
// (connect, stop, getState, setTagAndMode follow one connected flag), the
// preferences store in a temporary home, an in-memory secure store, a manual
// clock, the language pinned to English and a record of the notices shown.
//
// A scenario reads as calls and answers:
//   auto state = startScreen();          // bootstrap done, journal cleared
//   core.answerOnce("connect", ScriptedAnswer::error("failed", "..."));
//   run(state->_toggleConnection("jp-1"));
//   EXPECT_EQ(calls(), (Calls{"core.setAllowLAN", "core.connect"}));
#pragma once

#include "app/core_request.h"
#include "app/desktop_tray.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/main.h"
#include "app/main_screen_state.h"
#include "app/safe_shared_preferences.h"
#include "app/shell_seams.h"
#include "app/system_proxy.h"
#include "platform/async/task.h"
#include "platform/channels/standard_codec.h"
#include "platform/debug_log.h"
#include "platform/secure_store.h"
#include "tests/support/async_helpers.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_channel.h"
#include "tests/unit/app/foundations_support.h"
#include "tests/unit/app/language_pin.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test {

using Calls = std::vector<std::string>;

// Every call that reached one of the journaled channels, in arrival order.
struct ChannelJournal {
    struct Entry {
        std::string channel; // without the "vornapp/" prefix
        platform::MethodCall call;
        std::string name() const { return channel + "." + call.method; }
    };
    std::vector<Entry> entries;

    // Calls of held methods ("core.connect") wait, recorded, until released; the
    // scripted answer is chosen when a call is released.
    std::vector<std::string> held;
    std::vector<std::function<void()>> parked;

    bool isHeld(const std::string &name) const { return std::find(held.begin(), held.end(), name) != held.end(); }
};

// The host end of the process's channels, recording each call in the journal
// before its handler (a ScriptedChannel) answers it.
class JournalMessenger : public platform::BinaryMessenger {
public:
    explicit JournalMessenger(std::shared_ptr<ChannelJournal> journal) : _journal(std::move(journal)) {}

    void send(const std::string &channel, platform::BinaryMessage message, platform::BinaryReply onReply) override
    {
        platform::hostMessenger().send(channel, std::move(message), std::move(onReply));
    }

    void setMessageHandler(const std::string &channel, platform::BinaryMessageHandler handler) override
    {
        if (!handler) {
            platform::hostMessenger().setMessageHandler(channel, nullptr);
            return;
        }
        std::string shortName = channel.substr(channel.find('/') + 1);
        platform::hostMessenger().setMessageHandler(
            channel,
            [journal = _journal, shortName, handler](platform::BinaryMessage message, platform::BinaryReply reply) {
                journal->entries.push_back({shortName, platform::StandardMethodCodec::decodeMethodCall(message)});
                if (journal->isHeld(journal->entries.back().name())) {
                    journal->parked.push_back([handler, message, reply] { handler(message, reply); });
                    return;
                }
                handler(std::move(message), std::move(reply));
            });
    }

private:
    std::shared_ptr<ChannelJournal> _journal;
};

// A server list of visible servers with these names (ids 1, 2, ...); the account
// never expires unless `expired`.
inline nlohmann::ordered_json appDataJson(const std::vector<std::string> &names, bool expired = false)
{
    nlohmann::ordered_json user = nlohmann::ordered_json::object();
    user["id"] = 7;
    user["uuid"] = "u-7";
    user["transfer_enable"] = 100;
    if (expired)
        user["expired_at"] = 1000;
    else
        user["expired_at"] = nullptr;
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    int id = 1;
    for (const auto &name : names) {
        nlohmann::ordered_json server = nlohmann::ordered_json::object();
        server["id"] = id;
        server["name"] = name;
        server["show"] = 1;
        server["sort"] = id;
        servers.push_back(server);
        ++id;
    }
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["user"] = user;
    data["servers"] = servers;
    return data;
}

inline app::AppData appDataOf(const std::vector<std::string> &names, bool expired = false)
{
    return app::AppData::fromJson(appDataJson(names, expired));
}

inline app::MyService testService()
{
    app::MyService service;
    service.id = 42;
    service.domain = "svc.example";
    service.status = "Active";
    service.serviceName = "Pro";
    service.accessToken = "access-42";
    return service;
}

struct MainScreenScenario : FoundationsTest {
    platform::ScopedManualClock clock;
    PinnedLanguage language{QLocale(QLocale::English)};
    std::shared_ptr<ChannelJournal> journal = std::make_shared<ChannelJournal>();
    JournalMessenger messenger{journal};
    platform::ScriptedChannel core{"vornapp/core", messenger};
    platform::ScriptedChannel systemProxy{"vornapp/system_proxy", messenger};
    platform::ScriptedChannel vpnTunnel{"vornapp/vpn_tunnel", messenger};
    platform::ScriptedChannel desktopLaunch{"vornapp/desktop_launch", messenger};
    platform::ScopedMemorySecureStore secrets;
    platform::DebugCapture debug;

    // The fake core behind "vornapp/core".
    struct FakeCore {
        bool connected = false;
        std::string tag;
        std::string mode;
        int64_t port = 0;
    };
    std::shared_ptr<FakeCore> fakeCore = std::make_shared<FakeCore>();
    // What "isActive" answers.
    std::shared_ptr<bool> proxyActive = std::make_shared<bool>(false);

    std::vector<QString> notices;
    QMetaObject::Connection noticeWatch;
    std::shared_ptr<app::MainScreenState> state;

    MainScreenScenario()
    {
        resetSingletons();
        app::NoticeArea::instance().removeAll();
        noticeWatch = QObject::connect(&app::NoticeArea::instance(), &app::NoticeArea::noticeChanged, [this] {
            if (const auto &current = app::NoticeArea::instance().current())
                notices.push_back(current->text);
        });
        scriptFakeCore();
        scriptHost();
        runTask(app::CoreRequest::startup());
        journal->entries.clear();
    }

    ~MainScreenScenario() override
    {
        if (state) {
            state->dispose();
            settle();
            state.reset();
        }
        settle();
        QObject::disconnect(noticeWatch);
        app::NoticeArea::instance().removeAll();
        resetSingletons();
    }

    static void resetSingletons()
    {
        app::CoreRequest::resetForTesting();
        app::SystemProxy::resetForTesting();
        app::DesktopTrayController::resetForTesting();
        app::resetShellSeamsForTesting();
        app::resetLogoutGuardForTesting();
        app::rootNavigatorKey.attach(nullptr);
    }

    static std::string stateJson(bool connected, const std::string &tag, const char *status = nullptr)
    {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        json["selectTag"] = tag;
        json["status"] = status ? status : (connected ? "RUNNING" : "IDLE");
        json["connected"] = connected;
        return json.dump();
    }

    void scriptFakeCore()
    {
        using platform::ScriptedAnswer;
        auto fake = fakeCore;
        core.answer("startup", ScriptedAnswer::value());
        core.answer("setAllowLAN", ScriptedAnswer::value(""));
        for (const char *method : {"setDirectDomains", "setProxyDomains", "setDirectIPs", "setProxyIPs"})
            core.answer(method, ScriptedAnswer::value(""));
        const auto takeArguments = [fake](const platform::MethodCall &call) {
            fake->tag = *call.argument("tag")->asString();
            fake->mode = *call.argument("mode")->asString();
            fake->port = call.argument("port")->asInteger().value_or(0);
        };
        core.answerWith("connect", [fake, takeArguments](const platform::MethodCall &call) {
            takeArguments(call);
            fake->connected = true;
            return ScriptedAnswer::value("");
        });
        core.answerWith("setTagAndMode", [takeArguments](const platform::MethodCall &call) {
            takeArguments(call);
            return ScriptedAnswer::value("");
        });
        core.answerWith("stop", [fake](const platform::MethodCall &) {
            fake->connected = false;
            return ScriptedAnswer::value("");
        });
        core.answerWith("getState", [fake](const platform::MethodCall &) {
            return ScriptedAnswer::value(stateJson(fake->connected, fake->connected ? fake->tag : ""));
        });
        core.answer("getForceAppData", ScriptedAnswer::value(appDataJson({"jp-1", "us-1", "sg-1"}).dump()));
    }

    void scriptHost()
    {
        using platform::ScriptedAnswer;
        for (const char *method : {"enable", "disable", "restoreIfNeeded", "clearOnLaunch"})
            systemProxy.answer(method, ScriptedAnswer::value());
        auto active = proxyActive;
        systemProxy.answerWith("isActive",
                               [active](const platform::MethodCall &) { return ScriptedAnswer::value(*active); });
        vpnTunnel.answer("ensureHelperService", ScriptedAnswer::value(true));
        desktopLaunch.answer("setLaunchAtLoginEnabled", ScriptedAnswer::value());
    }

    // The preferences store of the temporary home.
    std::shared_ptr<app::PreferencesStore> prefs() const { return app::loadSharedPreferencesSafely(); }

    // The names of the calls since the last clear, as "channel.method".
    Calls calls() const
    {
        Calls names;
        for (const auto &entry : journal->entries)
            names.push_back(entry.name());
        return names;
    }
    void clearCalls() { journal->entries.clear(); }
    // Holds the calls of a method ("core.connect") until released.
    void hold(const std::string &name) { journal->held.push_back(name); }
    size_t parkedCount() const { return journal->parked.size(); }
    // Lets the held call with this number (in arrival order) reach its script.
    void release(size_t number)
    {
        auto deliver = std::exchange(journal->parked.at(number), [] {});
        deliver();
        clock->flush();
    }
    // The string argument of the last call of a method.
    std::string argumentOf(const platform::ScriptedChannel &channel, const std::string &method, const char *key) const
    {
        const auto call = channel.lastCall(method);
        const auto *value = call ? call->argument(key) : nullptr;
        if (value == nullptr)
            return "<none>";
        if (const auto *text = value->asString())
            return *text;
        if (const auto integer = value->asInteger())
            return std::to_string(*integer);
        if (const auto flag = value->asBool())
            return *flag ? "true" : "false";
        return "<other>";
    }

    // Lets background work finish: moves the clock in small steps.
    void settle(platform::Duration total = std::chrono::milliseconds(200))
    {
        advanceUntil(
            *clock, [] { return false; }, std::chrono::milliseconds(10), total);
    }

    // Runs a task to its end on the manual clock (at most `limit` of clock time),
    // then lets the work it started without waiting finish.
    template <typename T> auto run(QCoro::Task<T> task, platform::Duration limit = std::chrono::seconds(25))
    {
        auto outcome = start(std::move(task));
        if (!advanceUntil(
                *clock, [&] { return outcome->done; }, std::chrono::milliseconds(50), limit))
            throw std::runtime_error("the flow did not finish in time");
        settle();
        return outcome->get();
    }

    // A started screen whose bootstrap has finished; the journal and the notices
    // are cleared.
    std::shared_ptr<app::MainScreenState> startScreen(app::AppData data = appDataOf({"jp-1", "us-1", "sg-1"}),
                                                      QObject *screen = nullptr)
    {
        if (state)
            state->dispose();
        state = app::MainScreenState::create(std::move(data), testService(), screen);
        state->start();
        run(state->bootstrapFinished());
        clearCalls();
        notices.clear();
        return state;
    }

    // A started screen with the connection up on the given server index.
    std::shared_ptr<app::MainScreenState> connectedScreen(int index = 0)
    {
        auto screen = startScreen();
        screen->_onSelectedServerIndexChanged(index);
        const bool connected = run(screen->_connectToServer(screen->appData().visibleServers()[index].name));
        EXPECT_TRUE(connected);
        clearCalls();
        notices.clear();
        return screen;
    }
};

} // namespace vorn::test
