// The durations of the UI kit's own transitions, with the real values as
// defaults. Tests install shrunk values with platform::ScopedTimings<KitTimings>.
#pragma once

#include "platform/async/clock.h"
#include "platform/timings.h"

namespace vorn::app::kit {

using namespace std::chrono_literals;

struct KitTimings {
    // Theme blend, page, sheet and dialog transitions.
    platform::Duration themeChange = 200ms;
    platform::Duration pageTransition = 300ms;
    platform::Duration sheetTransition = 250ms;
    platform::Duration dialogTransition = 150ms;
};

inline const KitTimings &kitTimings()
{
    return platform::timings<KitTimings>();
}

} // namespace vorn::app::kit
