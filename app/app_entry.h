// The entry of the UI code, run by the host once its channels are registered.
#pragma once

namespace vorn::app {

// Runs the UI code inside the host's event loop. Returns the process exit code.
int appMain(int argc, char **argv);

} // namespace vorn::app
