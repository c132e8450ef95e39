// The typed error model of the screens: a failure either carries a finished
// user-facing message (UserFacingError and its kinds, the core bridge's
// failures of core operations, a host's PlatformError with a message) or it does not,
// and then the screen shows its own fixed message. Screens map failures to
// notices with noticeMessageFor(); nothing else of an error reaches the user.
#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace vorn::app::kit {

enum class ErrorKind {
    userFacing,  // a UserFacingError
    coreRequest, // a failure of a core operation (a UserFacingError of this kind)
    platform,    // PlatformError (message may be empty)
    other,       // anything else: never shown
};

// Base of the failures whose message is written for the user (sign-in, routing
// rules validation, launch at login...). Layers above the kit map their own
// failures with finished messages to it, naming their kind.
class UserFacingError : public std::exception {
public:
    explicit UserFacingError(QString message, ErrorKind kind = ErrorKind::userFacing)
        : _message(std::move(message)), _utf8(_message.toStdString()), _kind(kind)
    {
    }
    const QString &message() const { return _message; }
    ErrorKind kind() const { return _kind; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
    ErrorKind _kind;
};

struct ClassifiedError {
    ErrorKind kind;
    std::optional<QString> message; // the finished message, when there is one
};

ClassifiedError classifyError(std::exception_ptr error);
// The error's own finished message, else the fallback.
QString noticeMessageFor(std::exception_ptr error, const QString &fallback);

} // namespace vorn::app::kit
