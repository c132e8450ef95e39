// Every duration of the UI code, with the real values as defaults. Tests install
// shrunk values with platform::ScopedTimings<AppTimings>.
#pragma once

#include "platform/async/clock.h"
#include "platform/timings.h"

namespace vorn::app {

using namespace std::chrono_literals;

struct AppTimings {
    // Core bridge: state polls while waiting for a connection or a disconnection.
    platform::Duration corePollInterval = 300ms;
    platform::Duration connectionWaitLimit = 30s;
};

inline const AppTimings &appTimings()
{
    return platform::timings<AppTimings>();
}

} // namespace vorn::app
