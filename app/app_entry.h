// The entry of the UI code, run by the host once its window is set up and its
// channels are registered (inside the host's QApplication).
#pragma once

namespace vorn::app {

// Starts the UI code. It may run the event loop itself and return its exit
// code, or return at once and leave the loop to the host. The process ends only
// through the UI code: its "requestQuit" handler on "vornapp/desktop_lifecycle"
// runs the orderly exit and then ends the event loop with
// QCoreApplication::exit(0).
int appMain(int argc, char **argv);

} // namespace vorn::app
