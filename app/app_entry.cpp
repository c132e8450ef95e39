#include "app/app_entry.h"

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/debug_log.h"

#include <QApplication>

namespace vorn::app {

int appMain(int, char **)
{
    platform::debugLog("[App] the UI code has no screens yet");
    // The UI code's quit road in its smallest form: "requestQuit" ends the event loop.
    static const platform::MethodChannel lifecycle("vornapp/desktop_lifecycle", platform::uiMessenger());
    lifecycle.setMethodCallHandler([](const platform::MethodCall &call, platform::MethodResult result) {
        result.success();
        if (call.method == "requestQuit")
            QCoreApplication::exit(0);
    });
    return QApplication::exec();
}

} // namespace vorn::app
