// What a method channel carries: a call (method name and arguments), and its
// answer: a value, a platform error (code, optional message, optional details)
// or "not implemented". PlatformError and NotImplementedError are also what the
// calling side's awaitable invokeMethodAsync throws.
#pragma once

#include "platform/channels/encodable_value.h"

#include <exception>
#include <optional>
#include <string>

namespace vorn::platform {

struct MethodCall {
    std::string method;
    EncodableValue arguments;

    // The arguments as a map, or nullptr when they are no map.
    const EncodableMap *argumentMap() const { return arguments.asMap(); }
    // A member of a string-keyed argument map, or nullptr.
    const EncodableValue *argument(std::string_view key) const { return arguments.find(key); }
};

// A failure that the answering side reported on purpose.
class PlatformError : public std::exception {
public:
    explicit PlatformError(std::string code, std::optional<std::string> message = std::nullopt,
                           EncodableValue details = {});

    const std::string &code() const { return _code; }
    const std::optional<std::string> &message() const { return _message; }
    const EncodableValue &details() const { return _details; }
    // "code: message", or the code alone.
    const char *what() const noexcept override { return _what.c_str(); }

    friend bool operator==(const PlatformError &a, const PlatformError &b)
    {
        return a._code == b._code && a._message == b._message && a._details == b._details;
    }

private:
    std::string _code;
    std::optional<std::string> _message;
    EncodableValue _details;
    std::string _what;
};

// The answering side does not serve the method (or nothing listens on the channel).
class NotImplementedError : public std::exception {
public:
    NotImplementedError(std::string channel, std::string method);
    const std::string &channel() const { return _channel; }
    const std::string &method() const { return _method; }
    const char *what() const noexcept override { return _what.c_str(); }

private:
    std::string _channel;
    std::string _method;
    std::string _what;
};

// The answer to one call, as the caller receives it.
class MethodResponse {
public:
    enum class Kind { success, error, notImplemented };

    static MethodResponse ofValue(EncodableValue value = {});
    static MethodResponse ofError(PlatformError error);
    static MethodResponse ofNotImplemented();

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::success; }
    bool isError() const { return _kind == Kind::error; }
    bool isNotImplemented() const { return _kind == Kind::notImplemented; }
    // The value of a success (null otherwise).
    const EncodableValue &value() const { return _value; }
    // The error of a failure; nullptr otherwise.
    const PlatformError *error() const { return _error ? &*_error : nullptr; }
    // The value, or throws PlatformError / NotImplementedError.
    EncodableValue valueOrThrow(const std::string &channel, const std::string &method) const;

private:
    Kind _kind = Kind::success;
    EncodableValue _value;
    std::optional<PlatformError> _error;
};

} // namespace vorn::platform
