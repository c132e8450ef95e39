// vornapp: the desktop host. Creates the application, then runs the UI code.
#include "app/app_entry.h"
#include "platform/bundle.h"
#include "platform/debug_log.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const auto &bundle = vorn::platform::Bundle::main();
    vorn::platform::debugLog("[vornapp] " + bundle.objectForInfoDictionaryKey(vorn::platform::Bundle::kName) + " "
                             + bundle.objectForInfoDictionaryKey(vorn::platform::Bundle::kShortVersion));
    return vorn::app::appMain(argc, argv);
}
