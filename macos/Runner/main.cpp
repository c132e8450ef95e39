// vornapp: the desktop host. Creates the application, sets up the main window
// and the channels, then runs the UI code.
#include "app/app_entry.h"
#include "macos/Runner/app_shell.h"
#include "platform/bundle.h"
#include "platform/debug_log.h"
#include "platform/event_loop_guard.h"

int main(int argc, char **argv)
{
    vorn::platform::GuardedApplication application(argc, argv);
    const auto &bundle = vorn::platform::Bundle::main();
    vorn::platform::debugLog("[vornapp] " + bundle.objectForInfoDictionaryKey(vorn::platform::Bundle::kName) + " " +
                             bundle.objectForInfoDictionaryKey(vorn::platform::Bundle::kShortVersion));
    return vorn::host::runApplication(argc, argv, vorn::app::appMain);
}
