#include "app/app_entry.h"

#include "platform/debug_log.h"

namespace vorn::app {

int appMain(int, char **)
{
    platform::debugLog("[App] the UI code has no screens yet");
    return 0;
}

} // namespace vorn::app
