// The error value of the programs without Qt (the helper, the network layer): a
// finished text and, when it wraps another error, that error as its cause. Errors are values (returned in MaybeError or
// Result) and may also be thrown, since Error is a std::exception.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vorn::platform {

class Error : public std::exception {
public:
    explicit Error(std::string text, std::shared_ptr<const Error> cause = nullptr)
        : _text(std::move(text)), _cause(std::move(cause))
    {
    }

    // The whole text, the cause's text included where the message wrapped it.
    const std::string &text() const { return _text; }
    const char *what() const noexcept override { return _text.c_str(); }

    // The wrapped error, or null.
    const Error *cause() const { return _cause.get(); }
    std::shared_ptr<const Error> sharedCause() const { return _cause; }

    // The innermost error of the chain (this one when nothing is wrapped).
    const Error &root() const;

    // Whether this error or any error it wraps has exactly this text.
    bool wraps(std::string_view text) const;

private:
    std::string _text;
    std::shared_ptr<const Error> _cause;
};

// "No error" or an error.
using MaybeError = std::optional<Error>;

// A value or an error.
template <typename T> class Result {
public:
    Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : _state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return _state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() { return std::get<0>(_state); }
    const T &value() const { return std::get<0>(_state); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    const Error &error() const { return std::get<1>(_state); }

private:
    std::variant<T, Error> _state;
};

// The text of a system error number in the usual lower-case form
// ("no such file or directory").
std::string errnoText(int errorNumber);

// "<operation> <path>: <system text>", the form file errors take in messages.
Error pathError(std::string_view operation, std::string_view path, int errorNumber);

} // namespace vorn::platform
