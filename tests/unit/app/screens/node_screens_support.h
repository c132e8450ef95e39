// Shared fixtures of the node list and node sheet tests: servers of a few
// countries, and a core channel that holds every latency test until the test
// releases it.
#pragma once

#include "app/app_data.h"
#include "app/core_request.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/support/async_helpers.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <string>
#include <vector>

namespace vorn::test {

inline app::AppServer server(int64_t id, const QString &name, const QString &code)
{
    app::AppServer s;
    s.id = id;
    s.name = name;
    s.code = code;
    s.sortOrder = id;
    return s;
}

// `count` servers of one country: "<prefix> - 01", "<prefix> - 02"...
inline std::vector<app::AppServer> countryServers(const QString &prefix, const QString &code, int count,
                                                  int64_t firstId = 1)
{
    std::vector<app::AppServer> servers;
    for (int i = 1; i <= count; ++i)
        servers.push_back(
            server(firstId + i - 1, QStringLiteral("%1 - %2").arg(prefix).arg(i, 2, 10, QChar('0')), code));
    return servers;
}

inline std::vector<app::AppServer> join(std::vector<app::AppServer> a, const std::vector<app::AppServer> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The core channel of the test: "startup" succeeds at once; every
// "probeServerLatency" waits until the test answers it.
class HeldLatencyCore {
public:
    struct Pending {
        std::string tag;
        platform::MethodResult result;
    };

    HeldLatencyCore()
    {
        app::CoreRequest::resetForTesting();
        _channel.setMethodCallHandler([this](const platform::MethodCall &call, platform::MethodResult result) {
            if (call.method != "probeServerLatency") {
                result.success();
                return;
            }
            const auto *tag = call.argument("tag");
            _pending.push_back(Pending{tag && tag->asString() ? *tag->asString() : std::string(), result});
            ++_calls;
            _maxInFlight = std::max(_maxInFlight, _pending.size());
        });
        runTask(app::CoreRequest::startup());
    }
    ~HeldLatencyCore()
    {
        platform::hostMessenger().setMessageHandler("vornapp/core", nullptr);
        app::CoreRequest::resetForTesting();
    }
    HeldLatencyCore(const HeldLatencyCore &) = delete;
    HeldLatencyCore &operator=(const HeldLatencyCore &) = delete;

    size_t calls() const { return _calls; }
    size_t inFlight() const { return _pending.size(); }
    size_t maxInFlight() const { return _maxInFlight; }
    std::vector<std::string> pendingTags() const
    {
        std::vector<std::string> tags;
        for (const auto &p : _pending)
            tags.push_back(p.tag);
        return tags;
    }

    // Answers the oldest held test (of the tag when given) with a latency or a failure.
    bool succeed(int latencyMs, const std::string &tag = {})
    {
        return release(tag, [latencyMs](const platform::MethodResult &r) {
            r.success(platform::EncodableValue(std::string("{\"latency_ms\":") + std::to_string(latencyMs) + "}"));
        });
    }
    bool fail(const std::string &tag = {})
    {
        return release(tag, [](const platform::MethodResult &r) {
            r.success(platform::EncodableValue(std::string("{\"error\":\"timeout\"}")));
        });
    }

private:
    template <typename Answer> bool release(const std::string &tag, Answer answer)
    {
        // A test just started reaches the channel through the event loop.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        const auto it = std::find_if(_pending.begin(), _pending.end(),
                                     [&](const Pending &p) { return tag.empty() || p.tag == tag; });
        if (it == _pending.end())
            return false;
        const platform::MethodResult result = it->result;
        _pending.erase(it);
        answer(result);
        // The answer and the list's continuation run on the event loop.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return true;
    }

    platform::MethodChannel _channel{"vornapp/core", platform::hostMessenger()};
    std::vector<Pending> _pending;
    size_t _calls = 0;
    size_t _maxInFlight = 0;
};

} // namespace vorn::test
