// Test seam for either side of a method channel: stands in for the answering
// side, records every call it receives (decoded from the bytes that crossed) and
// answers as scripted: a value, a platform error with or without message, not
// implemented, any of these after a delay on the main queue, or never.
//   ScriptedChannel core("vornapp/core");            // on the host messenger
//   core.answer("getState", ScriptedAnswer::value("{}"));
//   core.answerOnce("connect", ScriptedAnswer::error("failed", "...").after(100ms));
// Unscripted methods get the default answer (not implemented unless changed).
#pragma once

#include "platform/channels/method_channel.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

class ScriptedAnswer {
public:
    static ScriptedAnswer value(EncodableValue value = {});
    static ScriptedAnswer error(std::string code, std::optional<std::string> message = std::nullopt,
                                EncodableValue details = {});
    static ScriptedAnswer notImplemented();
    static ScriptedAnswer never();
    // The same answer, given after the delay on the main queue.
    ScriptedAnswer after(std::chrono::milliseconds delay) const;

    // Nothing for "never".
    const std::optional<MethodResponse> &response() const { return _response; }
    std::chrono::milliseconds delay() const { return _delay; }

private:
    std::optional<MethodResponse> _response;
    std::chrono::milliseconds _delay{0};
};

class ScriptedChannel {
public:
    explicit ScriptedChannel(std::string name, BinaryMessenger &messenger = hostMessenger());
    // Removes the handler; answers already scheduled still arrive.
    ~ScriptedChannel();
    ScriptedChannel(const ScriptedChannel &) = delete;
    ScriptedChannel &operator=(const ScriptedChannel &) = delete;

    // The answer to every call of the method.
    void answer(const std::string &method, ScriptedAnswer answer);
    // One-time answers, used in order before the standing answer.
    void answerOnce(const std::string &method, ScriptedAnswer answer);
    // Computes the answer from the call.
    void answerWith(const std::string &method, std::function<ScriptedAnswer(const MethodCall &)> script);
    void setDefaultAnswer(ScriptedAnswer answer);

    std::vector<MethodCall> calls() const;
    // Method names in the order received.
    std::vector<std::string> methods() const;
    size_t callCount(const std::string &method) const;
    std::optional<MethodCall> lastCall(const std::string &method) const;
    void clearCalls();

private:
    struct State;
    std::string _name;
    BinaryMessenger *_messenger;
    std::shared_ptr<State> _state;
};

} // namespace vorn::platform
