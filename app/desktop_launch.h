// The UI code's client of the host's launch-at-login switch ("vornapp/desktop_launch").
// The UI code never asks the host for the current value: the stored setting
// desktop_auto_connect_on_launch is its memory of the choice.
#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <string>

namespace vorn::app {

inline constexpr const char *kDesktopLaunchChannel = "vornapp/desktop_launch";

class DesktopLaunchException : public std::exception {
public:
    explicit DesktopLaunchException(QString message);
    // A finished user-facing text.
    const QString &message() const { return _message; }
    // "DesktopLaunchException: " + message.
    QString toString() const;
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

class DesktopLaunch {
public:
    // Sends "setLaunchAtLoginEnabled" {"enabled": enabled}. A platform error
    // becomes a DesktopLaunchException with the host's message, or "设置开机启动失败"
    // / "Failed to set launch at login" when it has none.
    static QCoro::Task<> setLaunchAtLoginEnabled(bool enabled);
};

} // namespace vorn::app
