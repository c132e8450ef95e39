/*
 * Keeps two process-wide QPointers, which Qt clears when the widget is destroyed, so a reader then
 * gets null and not a dangling pointer; nothing here owns a widget.
 */
#include "platform/host_window.h"

#include <QMainWindow>
#include <QPointer>

namespace vorn::platform {
namespace {

QPointer<QMainWindow> &window()
{
    static QPointer<QMainWindow> value;
    return value;
}

QPointer<QWidget> &engineView()
{
    static QPointer<QWidget> value;
    return value;
}

} // namespace

QMainWindow *hostMainWindow()
{
    return window().data();
}

QWidget *hostEngineView()
{
    return engineView().data();
}

void setHostMainWindow(QMainWindow *mainWindow, QWidget *view)
{
    window() = mainWindow;
    engineView() = view;
}

} // namespace vorn::platform
