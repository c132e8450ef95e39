// A named method channel over a BinaryMessenger with the standard method codec.
// The same class serves both ends:
//   - the answering side sets a handler: setMethodCallHandler(fn), where fn gets
//     the decoded MethodCall and a MethodResult to answer once, now or later,
//     from any thread (success, error, notImplemented);
//   - the calling side sends invokeMethod(name, arguments, callback), whose
//     callback gets the MethodResponse later on the main thread, or awaits
//     invokeMethodAsync(name, arguments), which gives the value or throws
//     PlatformError / NotImplementedError. Without a callback nothing is awaited
//     (the host's "requestQuit" to the UI code).
// Calls and answers cross the messenger as encoded bytes.
#pragma once

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_types.h"
#include "platform/dispatch/dispatch_queue.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::platform {

// The answer slot of one call. Copies share the slot; only the first answer counts.
class MethodResult {
public:
    explicit MethodResult(BinaryReply reply);

    void success(const EncodableValue &value = {}) const;
    void error(const std::string &code, const std::optional<std::string> &message = std::nullopt,
               const EncodableValue &details = {}) const;
    void error(const PlatformError &failure) const;
    void notImplemented() const;
    // Answers with the response as it is (value, error or not implemented).
    void answer(const MethodResponse &response) const;
    bool isAnswered() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

using MethodCallHandler = std::function<void(const MethodCall &call, MethodResult result)>;
using MethodResponseCallback = std::function<void(const MethodResponse &response)>;

class MethodChannel {
public:
    MethodChannel(std::string name, BinaryMessenger &messenger);

    const std::string &name() const { return _name; }
    BinaryMessenger &messenger() const { return *_messenger; }

    // Replaces the channel's handler on this messenger; nullptr removes it. A
    // handler that throws answers the error "failed" with the exception's text.
    void setMethodCallHandler(MethodCallHandler handler) const;

    void invokeMethod(const std::string &method, const EncodableValue &arguments = {},
                      MethodResponseCallback onResponse = nullptr) const;
    // Resumes on the main thread with the value; throws PlatformError or NotImplementedError.
    QCoro::Task<EncodableValue> invokeMethodAsync(std::string method, EncodableValue arguments = {}) const;

private:
    std::string _name;
    BinaryMessenger *_messenger;
};

// The host handler pattern: after validating on the main thread, run `work` on
// the handler's queue and answer with its response on the main queue. `work`
// returns a MethodResponse; an exception from it answers the error "failed".
void answerFromQueue(Executor &queue, MethodResult result, std::function<MethodResponse()> work);
// Answers on the main queue (for work already running on another thread).
void answerOnMain(MethodResult result, MethodResponse response);

} // namespace vorn::platform
