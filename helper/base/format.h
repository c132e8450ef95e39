// The helper's message formats, printf-like with the verbs its messages use:
//   %v  a value in its plain text form (an error's text; a list of texts as
//       "[a b c]"), %s a text, %d a decimal integer, %q a text in double quotes
//       with special characters escaped, %w the text of a wrapped error (errorf
//       keeps that error as the cause), %% a percent sign.
// A missing argument prints "%!v(MISSING)", an unknown verb is copied as it is.
#pragma once

#include "helper/base/error.h"

#include <concepts>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::helper {

// One argument of format(): built implicitly from the usual value types.
class FormatArg {
public:
    FormatArg(std::string_view text) : _text(text) {}
    FormatArg(const std::string &text) : _text(text) {}
    FormatArg(const char *text) : _text(text ? text : "") {}
    FormatArg(const std::filesystem::path &path) : _text(path.string()) {}
    FormatArg(bool value) : _text(value ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T value)
        : _text(std::to_string(value)), _isInteger(true)
    {
    }
    FormatArg(char value) : _text(1, value) {}
    FormatArg(const Error &error) : _text(error.text()), _error(std::make_shared<const Error>(error)) {}
    FormatArg(const std::exception &error) : _text(error.what()), _error(std::make_shared<const Error>(error.what())) {}
    FormatArg(const MaybeError &error) : _text(error ? error->text() : "<nil>")
    {
        if (error)
            _error = std::make_shared<const Error>(*error);
    }
    FormatArg(const std::vector<std::string> &list);

    const std::string &text() const { return _text; }
    bool isInteger() const { return _isInteger; }
    const std::shared_ptr<const Error> &error() const { return _error; }

private:
    std::string _text;
    bool _isInteger = false;
    std::shared_ptr<const Error> _error;
};

// The text of the format with its verbs replaced. When wrapped is given, it
// receives the error of the first %w argument.
std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args,
                       std::shared_ptr<const Error> *wrapped = nullptr);

template <typename... Args> std::string format(std::string_view fmt, const Args &...args)
{
    return formatArgs(fmt, {FormatArg(args)...});
}

// An error with the formatted text; a %w argument becomes its cause.
template <typename... Args> Error errorf(std::string_view fmt, const Args &...args)
{
    std::shared_ptr<const Error> cause;
    std::string text = formatArgs(fmt, {FormatArg(args)...}, &cause);
    return Error(std::move(text), std::move(cause));
}

// "%q": the text in double quotes; quotes, backslashes, control characters and
// bytes that are not valid UTF-8 are escaped ("\n", "\t", "\x01", "\xff").
std::string quote(std::string_view text);

// "%v" of a list of texts: the items separated by blanks inside square brackets.
std::string listText(const std::vector<std::string> &items);

// Blanks, tabs and line ends removed at both ends.
std::string_view trimSpace(std::string_view text);

std::string toLower(std::string_view text);

} // namespace vorn::helper
