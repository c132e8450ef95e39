// The host's main window and the UI engine's view inside it. The host publishes
// them while it sets the window up (its window-control plug-in); the UI code's
// window control and screens find them here. Null before that, and in tests
// that have no host window.
#pragma once

class QMainWindow;
class QWidget;

namespace vorn::platform {

QMainWindow *hostMainWindow();
// The widget in which the UI code shows its screens.
QWidget *hostEngineView();
void setHostMainWindow(QMainWindow *window, QWidget *engineView);

} // namespace vorn::platform
