/*
 * Runs both ends of a method channel in one process: a call goes to the handler on the other side,
 * and its response comes back to the caller's callback or coroutine. None of this happens inside
 * invokeMethod, so a test has to process Qt events or step a manual main queue before it looks at
 * results. Scripted hosts give fixed, delayed or missing answers where a real handler is not the
 * point. Callbacks write to locals without locks because they run on the test's own thread. The
 * last test covers plugin registration.
 */
#include "platform/async/task.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/plugin_registry.h"
#include "platform/dispatch/main_queue.h"
#include "tests/support/async_helpers.h"
#include "tests/support/scripted_channel.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>

using namespace vorn::platform;
using namespace std::chrono_literals;
using vorn::test::processEventsUntil;

namespace {

bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// The two channels share a name but sit on opposite messengers of one engine. The engine is
// declared first because both are built from it, and so it also outlives them.
class MethodChannelTest : public ::testing::Test {
protected:
    ChannelEngine engine;
    MethodChannel hostSide{"vornapp/test", engine.host()};
    MethodChannel uiSide{"vornapp/test", engine.ui()};
};

} // namespace

TEST_F(MethodChannelTest, AnswersArriveLaterOnTheMainThreadInOrder)
{
    DispatchQueue work("vornapp.test.work");
    hostSide.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        EXPECT_TRUE(onMainThread());
        if (call.method == "slow") {
            // Answered from a worker thread; still delivered on the main thread.
            answerFromQueue(work, result, [] { return MethodResponse::ofValue("slow done"); });
            return;
        }
        // A missing or non-integer "n" becomes -1, which would stand out in the list of answers.
        result.success(EncodableValue(call.arguments.integerAt("n").value_or(-1)));
    });

    std::vector<std::string> answers;
    bool returned = false;
    for (int n = 0; n < 5; ++n) {
        uiSide.invokeMethod("echo", stringMap({{"n", int64_t{n}}}), [&](const MethodResponse &response) {
            // The flag turns true only after all six calls are made, so a callback that ran from
            // within invokeMethod would fail here.
            EXPECT_TRUE(returned);
            EXPECT_TRUE(onMainThread());
            answers.push_back(toDebugString(response.value()));
        });
    }
    uiSide.invokeMethod("slow", {}, [&](const MethodResponse &response) {
        EXPECT_TRUE(onMainThread());
        answers.push_back(*response.value().asString());
    });
    returned = true;
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(processEventsUntil([&] { return answers.size() == 6; }));
    // The slow call is sent last and takes a detour through the worker queue, so its answer
    // follows the five echoes.
    EXPECT_EQ(answers, (std::vector<std::string>{"0", "1", "2", "3", "4", "slow done"}));
}

TEST_F(MethodChannelTest, NotImplementedAndPlatformErrorsArriveAsSuch)
{
    ScriptedChannel host("vornapp/test", engine.host());
    host.answer("fail", ScriptedAnswer::error("enable_failed", "网络权限不足", "detail"));
    host.answer("bare", ScriptedAnswer::error("not_started"));

    std::vector<MethodResponse> responses;
    for (const char *method : {"fail", "bare", "unknown"})
        uiSide.invokeMethod(method, {}, [&](const MethodResponse &response) { responses.push_back(response); });
    // Nobody listens on this one at all.
    MethodChannel("vornapp/nobody", engine.ui()).invokeMethod("x", {}, [&](const MethodResponse &response) {
        // The sending channel is a temporary that ends with this statement, yet its callback is
        // still expected to run.
        responses.push_back(response);
    });
    ASSERT_TRUE(processEventsUntil([&] { return responses.size() == 4; }));
    ASSERT_TRUE(responses[0].isError());
    EXPECT_EQ(*responses[0].error(), PlatformError("enable_failed", "网络权限不足", "detail"));
    ASSERT_TRUE(responses[1].isError());
    EXPECT_EQ(*responses[1].error(), PlatformError("not_started"));
    // A method without a scripted answer and a channel without a listener look the same to the
    // caller. The host records the unknown method all the same.
    EXPECT_TRUE(responses[2].isNotImplemented());
    EXPECT_TRUE(responses[3].isNotImplemented());
    EXPECT_EQ(host.methods(), (std::vector<std::string>{"fail", "bare", "unknown"}));
}

TEST_F(MethodChannelTest, AwaitableCallsThrowTypedFailures)
{
    ScriptedChannel host("vornapp/test", engine.host());
    host.answer("ok", ScriptedAnswer::value(stringMap({{"a", 1}})));
    host.answer("fail", ScriptedAnswer::error("failed", "坏了"));

    std::vector<std::string> outcomes;
    // The name is taken by value so that it lives in the coroutine's frame and can still be used
    // after the wait. The closure itself has to remain until all three runs are over.
    auto run = [&](std::string method) -> QCoro::Task<> {
        try {
            const EncodableValue value = co_await uiSide.invokeMethodAsync(method);
            outcomes.push_back(method + " -> " + toDebugString(value));
        } catch (const PlatformError &error) {
            outcomes.push_back(method + " -> error " + error.code() + " " + error.message().value_or("-"));
        } catch (const NotImplementedError &error) {
            outcomes.push_back(method + " -> not implemented");
        }
    };
    detach(run("ok"));
    detach(run("fail"));
    detach(run("missing"));
    // Each run stops at its co_await, so even the failures are reported only once events are
    // processed.
    EXPECT_TRUE(outcomes.empty());
    ASSERT_TRUE(processEventsUntil([&] { return outcomes.size() == 3; }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok -> {\"a\": 1}", "fail -> error failed 坏了",
                                                  "missing -> not implemented"}));
}

TEST_F(MethodChannelTest, AHandlerThatNeverAnswersBlocksNoOther)
{
    ScriptedChannel host("vornapp/test", engine.host());
    host.answer("hang", ScriptedAnswer::never());
    host.answer("quick", ScriptedAnswer::value(true));

    bool hung = false;
    int quick = 0;
    uiSide.invokeMethod("hang", {}, [&](const MethodResponse &) { hung = true; });
    for (int i = 0; i < 3; ++i)
        uiSide.invokeMethod("quick", {}, [&](const MethodResponse &response) { quick += *response.value().asBool(); });
    ASSERT_TRUE(processEventsUntil([&] { return quick == 3; }));
    EXPECT_FALSE(hung);
}

TEST_F(MethodChannelTest, HostToUiCallWithoutResultAndHandlerFailures)
{
    bool quitRequested = false;
    uiSide.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        // Both must hold: a call made without arguments reaches the handler with a null value, not
        // with an empty map.
        quitRequested = call.method == "requestQuit" && call.arguments.isNull();
        result.success();
    });
    // Sent without a callback, so the handler's flag is the only sign that the call arrived.
    hostSide.invokeMethod("requestQuit");
    EXPECT_FALSE(quitRequested);
    ASSERT_TRUE(processEventsUntil([&] { return quitRequested; }));

    // A throwing handler answers "failed" with the exception's text.
    hostSide.setMethodCallHandler([](const MethodCall &, MethodResult) { throw std::runtime_error("boom"); });
    std::optional<MethodResponse> response;
    uiSide.invokeMethod("any", {}, [&](const MethodResponse &r) { response = r; });
    ASSERT_TRUE(processEventsUntil([&] { return response.has_value(); }));
    ASSERT_TRUE(response->isError());
    EXPECT_EQ(*response->error(), PlatformError("failed", "boom"));
}

TEST(ScriptedChannelManual, DelaysFollowTheManualMainQueue)
{
    ScopedManualMainQueue main;
    ChannelEngine engine;
    ScriptedChannel host("vornapp/core", engine.host());
    // Used up by the first call; the second one then falls back to the lasting answer below.
    host.answerOnce("getState", ScriptedAnswer::value("first").after(500ms));
    host.answer("getState", ScriptedAnswer::value("later"));

    std::vector<std::string> answers;
    MethodChannel ui("vornapp/core", engine.ui());
    auto collect = [&](const MethodResponse &response) { answers.push_back(*response.value().asString()); };
    ui.invokeMethod("getState", {}, collect);
    ui.invokeMethod("getState", {}, collect);
    // Runs what is due without moving the time. The second call is answered now while the first
    // waits for its 500 ms, so one slow answer does not hold up the next.
    main->runPending();
    EXPECT_EQ(answers, (std::vector<std::string>{"later"}));
    // 499 + 1 = 500 ms: the first answer must be absent one step before its deadline and present
    // on it.
    main->advance(499ms);
    EXPECT_EQ(answers.size(), 1u);
    main->advance(1ms);
    EXPECT_EQ(answers, (std::vector<std::string>{"later", "first"}));
    EXPECT_EQ(host.callCount("getState"), 2u);
}

TEST(ScriptedChannelManual, HostHandlerPatternStepsWithTheManualQueue)
{
    ScopedManualMainQueue main;
    ChannelEngine engine;
    DispatchQueue queue("vornapp.test.request");
    MethodChannel host("vornapp/core", engine.host());
    host.setMethodCallHandler([&](const MethodCall &call, MethodResult result) {
        // A missing tag is answered straight from the handler and never reaches the request queue.
        if (!call.argument("tag")) {
            result.error("invalid_arguments", "tag 不能为空");
            return;
        }
        // The tag is copied into the closure because call is only a reference, and the work runs
        // later on another thread.
        answerFromQueue(queue, result, [tag = *call.argument("tag")] {
            EXPECT_EQ(DispatchQueue::currentLabel(), "vornapp.test.request");
            return MethodResponse::ofValue(tag);
        });
    });
    std::vector<MethodResponse> responses;
    MethodChannel ui("vornapp/core", engine.ui());
    ui.invokeMethod("probe", stringMap({{"tag", "hk"}}), [&](const MethodResponse &r) { responses.push_back(r); });
    ui.invokeMethod("probe", {}, [&](const MethodResponse &r) { responses.push_back(r); });
    // One answer comes by way of a real worker thread, so virtual time alone would not bring it;
    // the loop runs until both responses are in.
    ASSERT_TRUE(main->runUntil([&] { return responses.size() == 2; }));
    EXPECT_EQ(responses[0].error()->code(), "invalid_arguments");
    EXPECT_EQ(responses[1].value(), EncodableValue("hk"));
}

TEST(PluginRegistry, RecordsRegistrationOrder)
{
    ChannelEngine engine;
    PluginRegistry registry(engine.host());
    for (const char *key : {"PackageInfoPlugin", "ScreenRetrieverPlugin", "SentryPlugin"})
        EXPECT_EQ(&registry.registrarForPlugin(key).messenger(), &engine.host());
    EXPECT_EQ(registry.registrationOrder(),
              (std::vector<std::string>{"PackageInfoPlugin", "ScreenRetrieverPlugin", "SentryPlugin"}));
    EXPECT_TRUE(registry.hasPlugin("SentryPlugin"));
    // A key can be registered once. A second request throws and does not return the earlier
    // registrar.
    EXPECT_THROW(registry.registrarForPlugin("SentryPlugin"), std::logic_error);
}
