/*
 * Switches launch at login through a call to the platform side and turns a platform error into an
 * exception with a displayable message.
 */
#include "app/desktop_launch.h"

#include "app/l10n_ext.h"
#include "platform/channels/method_channel.h"

namespace vorn::app {

namespace {

platform::EncodableValue enabledArgument(bool enabled)
{
    platform::EncodableMap arguments;
    arguments.emplace(platform::EncodableValue("enabled"), platform::EncodableValue(enabled));
    return arguments;
}

} // namespace

// The second member is built from toString, which reads the message, so the class must declare
// _message before _utf8.
DesktopLaunchException::DesktopLaunchException(QString message)
    : _message(std::move(message)), _utf8(toString().toStdString())
{
}

QString DesktopLaunchException::toString() const
{
    return QStringLiteral("DesktopLaunchException: ") + _message;
}

QCoro::Task<> DesktopLaunch::setLaunchAtLoginEnabled(bool enabled)
{
    try {
        const platform::MethodChannel channel(kDesktopLaunchChannel, platform::uiMessenger());
        co_await channel.invokeMethodAsync("setLaunchAtLoginEnabled", enabledArgument(enabled));
    } catch (const platform::PlatformError &error) {
        // The platform's message is optional; a missing or empty one is replaced by the localized
        // text.
        const QString message = error.message() ? QString::fromStdString(*error.message()) : QString();
        throw DesktopLaunchException(message.isEmpty() ? appL10n().text(AppText::launchAtLoginFailed) : message);
    }
}

} // namespace vorn::app
