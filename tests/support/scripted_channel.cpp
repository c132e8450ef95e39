/*
 * Answers method calls from a script and keeps a record of them. The constructor installs a
 * handler on the messenger that passes each call to State::answerFor(), which records it and picks
 * the answer; the handler then replies at once, replies later on the main queue, or holds the
 * result. Tests fill the script and read the record through the same State, whose mutex guards
 * both sides. The handler shares ownership of State, so it does not depend on the channel object's
 * lifetime.
 */
#include "tests/support/scripted_channel.h"

#include "platform/dispatch/main_queue.h"

#include <deque>
#include <mutex>

namespace vorn::platform {

ScriptedAnswer ScriptedAnswer::value(EncodableValue value)
{
    ScriptedAnswer answer;
    answer._response = MethodResponse::ofValue(std::move(value));
    return answer;
}

ScriptedAnswer ScriptedAnswer::error(std::string code, std::optional<std::string> message, EncodableValue details)
{
    ScriptedAnswer answer;
    answer._response = MethodResponse::ofError(PlatformError(std::move(code), std::move(message), std::move(details)));
    return answer;
}

ScriptedAnswer ScriptedAnswer::notImplemented()
{
    ScriptedAnswer answer;
    answer._response = MethodResponse::ofNotImplemented();
    return answer;
}

ScriptedAnswer ScriptedAnswer::never()
{
    // An answer without a response is the mark for "never"; the handler tests for exactly that.
    return ScriptedAnswer();
}

ScriptedAnswer ScriptedAnswer::after(std::chrono::milliseconds delay) const
{
    // Works on a copy, so one answer can be reused with different delays. A second after()
    // replaces the delay and does not add to it.
    ScriptedAnswer answer = *this;
    answer._delay = delay;
    return answer;
}

struct ScriptedChannel::State {
    mutable std::mutex mutex;
    std::vector<MethodCall> calls;
    std::map<std::string, std::deque<ScriptedAnswer>> once;
    std::map<std::string, std::function<ScriptedAnswer(const MethodCall &)>> scripts;
    ScriptedAnswer fallback = ScriptedAnswer::notImplemented();
    // Results that are never answered stay here, unanswered.
    std::vector<MethodResult> held;

    // Records the call first, so calls() includes it even if it is never answered. A queued
    // one-time answer comes before the method's script, and the script before the fallback. With
    // answerOnce("connect", A) and answer("connect", B), the first call gets A and later ones get
    // B.
    ScriptedAnswer answerFor(const MethodCall &call)
    {
        std::function<ScriptedAnswer(const MethodCall &)> script;
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            auto queued = once.find(call.method);
            if (queued != once.end() && !queued->second.empty()) {
                ScriptedAnswer answer = queued->second.front();
                queued->second.pop_front();
                return answer;
            }
            const auto found = scripts.find(call.method);
            if (found == scripts.end())
                return fallback;
            // The script is copied out and run after the lock is released. The mutex is not
            // recursive, so a script that used calls() or answer() under the lock would deadlock;
            // the copy also stays valid if answerWith() replaces the entry meanwhile.
            script = found->second;
        }
        return script(call);
    }
};

ScriptedChannel::ScriptedChannel(std::string name, BinaryMessenger &messenger)
    : _name(std::move(name)), _messenger(&messenger), _state(std::make_shared<State>())
{
    MethodChannel(_name, messenger).setMethodCallHandler([state = _state](const MethodCall &call, MethodResult result) {
        const ScriptedAnswer answer = state->answerFor(call);
        if (!answer.response()) {
            std::lock_guard lock(state->mutex);
            state->held.push_back(std::move(result));
            return;
        }
        if (answer.delay() > std::chrono::milliseconds(0)) {
            // The result and the response are captured by value because the local answer is gone
            // by the time the delay ends. A delay of zero or less skips the queue and replies
            // inside the handler.
            mainQueue().asyncAfter(answer.delay(),
                                   [result, response = *answer.response()] { result.answer(response); });
            return;
        }
        result.answer(*answer.response());
    });
}

ScriptedChannel::~ScriptedChannel()
{
    _messenger->setMessageHandler(_name, nullptr);
}

void ScriptedChannel::answer(const std::string &method, ScriptedAnswer answer)
{
    // A fixed answer is stored as a script that ignores the call, so answer() and answerWith()
    // replace each other for the same method. One-time answers stay queued.
    answerWith(method, [answer](const MethodCall &) { return answer; });
}

void ScriptedChannel::answerOnce(const std::string &method, ScriptedAnswer answer)
{
    std::lock_guard lock(_state->mutex);
    _state->once[method].push_back(std::move(answer));
}

void ScriptedChannel::answerWith(const std::string &method, std::function<ScriptedAnswer(const MethodCall &)> script)
{
    std::lock_guard lock(_state->mutex);
    _state->scripts[method] = std::move(script);
}

void ScriptedChannel::setDefaultAnswer(ScriptedAnswer answer)
{
    std::lock_guard lock(_state->mutex);
    _state->fallback = std::move(answer);
}

std::vector<MethodCall> ScriptedChannel::calls() const
{
    std::lock_guard lock(_state->mutex);
    return _state->calls;
}

std::vector<std::string> ScriptedChannel::methods() const
{
    std::lock_guard lock(_state->mutex);
    std::vector<std::string> names;
    for (const auto &call : _state->calls)
        names.push_back(call.method);
    return names;
}

size_t ScriptedChannel::callCount(const std::string &method) const
{
    std::lock_guard lock(_state->mutex);
    size_t count = 0;
    for (const auto &call : _state->calls)
        count += call.method == method ? 1 : 0;
    return count;
}

std::optional<MethodCall> ScriptedChannel::lastCall(const std::string &method) const
{
    std::lock_guard lock(_state->mutex);
    // Searches from the newest call backwards, so the first match is the latest one.
    for (auto call = _state->calls.rbegin(); call != _state->calls.rend(); ++call) {
        if (call->method == method)
            return *call;
    }
    return std::nullopt;
}

void ScriptedChannel::clearCalls()
{
    // Forgets only the record; scripts, queued one-time answers and held results stay.
    std::lock_guard lock(_state->mutex);
    _state->calls.clear();
}

} // namespace vorn::platform
