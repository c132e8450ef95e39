/*
 * Wraps a bytes-only messenger with the method codec at both ends. invokeMethod() encodes a call
 * and sends it; the function registered by setMethodCallHandler() decodes it, runs the handler and
 * lets a MethodResult encode the answer, which the caller's callback receives decoded. Codec
 * failures and handler exceptions are turned into error answers along the way, and work done on
 * another queue is led back to the main queue before it answers.
 */
#include "platform/channels/method_channel.h"

#include "platform/async/completer.h"
#include "platform/channels/standard_codec.h"
#include "platform/debug_log.h"
#include "platform/dispatch/main_queue.h"

#include <atomic>

namespace vorn::platform {

namespace {
// Codes of failures that the channel machinery itself reports.
constexpr const char *codecErrorCode = "codec_error";
constexpr const char *handlerFailedCode = "failed";
} // namespace

// Shared by the copies of a MethodResult, so an answer through one copy closes them all. The flag
// is atomic because those copies may be used on different threads.
struct MethodResult::State {
    BinaryReply reply;
    std::atomic<bool> answered{false};
};

MethodResult::MethodResult(BinaryReply reply) : _state(std::make_shared<State>())
{
    _state->reply = std::move(reply);
}

void MethodResult::answer(const MethodResponse &response) const
{
    // exchange() tests and sets in one step, so of two threads answering at once just one goes on
    // to send.
    if (_state->answered.exchange(true)) {
        debugLog("[channels] a call was answered twice; the later answer is ignored");
        return;
    }
    BinaryMessage bytes;
    switch (response.kind()) {
    case MethodResponse::Kind::success:
        bytes = StandardMethodCodec::encodeSuccessEnvelope(response.value());
        break;
    case MethodResponse::Kind::error:
        bytes = StandardMethodCodec::encodeErrorEnvelope(*response.error());
        break;
    // Leaves `bytes` empty, which is how the messenger expresses "not implemented".
    case MethodResponse::Kind::notImplemented:
        break;
    }
    if (_state->reply)
        _state->reply(std::move(bytes));
}

void MethodResult::success(const EncodableValue &value) const
{
    answer(MethodResponse::ofValue(value));
}

void MethodResult::error(const std::string &code, const std::optional<std::string> &message,
                         const EncodableValue &details) const
{
    answer(MethodResponse::ofError(PlatformError(code, message, details)));
}

void MethodResult::error(const PlatformError &failure) const
{
    answer(MethodResponse::ofError(failure));
}

void MethodResult::notImplemented() const
{
    answer(MethodResponse::ofNotImplemented());
}

bool MethodResult::isAnswered() const
{
    return _state->answered.load();
}

MethodChannel::MethodChannel(std::string name, BinaryMessenger &messenger)
    : _name(std::move(name)), _messenger(&messenger)
{
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const
{
    // An empty handler has to be passed on as nullptr. Wrapped in the lambda below it would look
    // like a real handler, stay registered and throw when called.
    if (!handler) {
        _messenger->setMessageHandler(_name, nullptr);
        return;
    }
    // The lambda holds copies of the name and the handler rather than `this`, so it goes on
    // working after the MethodChannel object is gone. The messenger is kept as a plain pointer and
    // must outlive the use of the channel.
    _messenger->setMessageHandler(
        _name, [name = _name, handler = std::move(handler)](BinaryMessage message, BinaryReply reply) {
            MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = StandardMethodCodec::decodeMethodCall(message);
            } catch (const CodecError &error) {
                debugLog("[channels] undecodable call on " + name + ": " + error.what());
                result.error(codecErrorCode, std::string(error.what()));
                return;
            }
            try {
                // The handler gets a copy of `result` that shares its state, so the catch blocks
                // can see whether it had already answered before it threw. In that case the first
                // answer stands and the exception is just logged.
                handler(call, result);
            } catch (const std::exception &error) {
                debugLog("[channels] handler of " + name + " threw on " + call.method + ": " + error.what());
                if (!result.isAnswered())
                    result.error(handlerFailedCode, std::string(error.what()));
            } catch (...) {
                debugLog("[channels] handler of " + name + " threw on " + call.method);
                if (!result.isAnswered())
                    result.error(handlerFailedCode);
            }
        });
}

void MethodChannel::invokeMethod(const std::string &method, const EncodableValue &arguments,
                                 MethodResponseCallback onResponse) const
{
    BinaryMessage message = StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments});
    BinaryReply onReply;
    // Without a callback `onReply` stays empty, and the messenger then drops the answer.
    if (onResponse) {
        onReply = [name = _name, method, onResponse = std::move(onResponse)](BinaryMessage reply) {
            MethodResponse response;
            try {
                response = StandardMethodCodec::decodeEnvelope(reply);
            } catch (const CodecError &error) {
                debugLog("[channels] undecodable answer to " + method + " on " + name + ": " + error.what());
                // An unreadable answer is turned into an error response, so the callback still
                // runs and a coroutine waiting on it is not left hanging.
                response = MethodResponse::ofError(PlatformError(codecErrorCode, std::string(error.what())));
            }
            onResponse(response);
        };
    }
    _messenger->send(_name, std::move(message), std::move(onReply));
}

QCoro::Task<EncodableValue> MethodChannel::invokeMethodAsync(std::string method, EncodableValue arguments) const
{
    // Copied before the wait because the channel object may be gone when the coroutine resumes.
    // The method and arguments are taken by value for the same reason: they live in the
    // coroutine's own frame.
    const std::string name = _name;
    Completer<MethodResponse> done;
    invokeMethod(method, arguments, [done](const MethodResponse &response) mutable { done.complete(response); });
    const MethodResponse response = co_await done.future();
    co_return response.valueOrThrow(name, method);
}

// The response is encoded on the main queue too, since answer() runs there. The messenger then
// queues the caller's callback once more, so the callback comes in a later turn of that queue.
void answerOnMain(MethodResult result, MethodResponse response)
{
    mainQueue().async([result = std::move(result), response = std::move(response)] { result.answer(response); });
}

// `work` returns its response and never touches the answer slot, so each way out of it, normal or
// by exception, leads to the single answer at the end.
void answerFromQueue(Executor &queue, MethodResult result, std::function<MethodResponse()> work)
{
    queue.async([result = std::move(result), work = std::move(work)]() mutable {
        MethodResponse response;
        try {
            // PlatformError is caught ahead of the general cases so that its own code, message and
            // details reach the caller; the other two replace the code with "failed".
            response = work();
        } catch (const PlatformError &error) {
            response = MethodResponse::ofError(error);
        } catch (const std::exception &error) {
            response = MethodResponse::ofError(PlatformError(handlerFailedCode, std::string(error.what())));
        } catch (...) {
            response = MethodResponse::ofError(PlatformError(handlerFailedCode));
        }
        answerOnMain(std::move(result), std::move(response));
    });
}

} // namespace vorn::platform
