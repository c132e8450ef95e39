/*
 * Drives the main window through a Qt event filter, and offers a fake that shares the listener
 * handling. Operations such as show() first try to attach to the window the host published;
 * attaching installs the filter and completes the future that waitUntilReady() awaits. The filter
 * turns a close request into a notification, with a hide unless close is prevented, and lets the
 * close through only after destroy() has set its flag.
 */
#include "platform/window_control.h"

#include "platform/debug_log.h"
#include "platform/host_window.h"
#include "platform/replaceable.h"

#include <QCloseEvent>
#include <QEvent>
#include <QMainWindow>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace vorn::platform {

namespace {

// How long a window title stays before the line that names it is printed.
constexpr std::chrono::milliseconds kTitleSettleTime{500};

} // namespace

// A second registration of the same listener is ignored, so each event reaches it once and one
// removal is enough. The pointer is not owned: the listener must be removed before it is deleted.
void WindowControl::addListener(WindowListener *listener)
{
    if (!hasListener(listener))
        _listeners.push_back(listener);
}

void WindowControl::removeListener(WindowListener *listener)
{
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), listener), _listeners.end());
}

bool WindowControl::hasListener(WindowListener *listener) const
{
    return std::find(_listeners.begin(), _listeners.end(), listener) != _listeners.end();
}

// The round uses the list as it was at the start, so a listener added meanwhile first hears the
// next event.
void WindowControl::notifyClose()
{
    const auto listeners = _listeners; // a listener may unregister itself
    for (auto *listener : listeners)
        listener->onWindowClose();
}

void WindowControl::notifyFocus()
{
    const auto listeners = _listeners;
    for (auto *listener : listeners)
        listener->onWindowFocus();
}

class QtWindowControl::EventFilter final : public QObject {
public:
    explicit EventFilter(QtWindowControl *owner) : _owner(owner) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _owner->_window)
            return false;
        if (event->type() == QEvent::Close && !_owner->_destroying) {
            event->ignore();
            if (!_owner->_preventClose)
                _owner->_window->hide();
            _owner->notifyClose();
            // Returning true keeps the event from the window's own handlers. A close during
            // destroy() skips this branch and ends in the false below, so Qt carries it out.
            return true;
        }
        if (event->type() == QEvent::WindowActivate)
            _owner->notifyFocus();
        return false;
    }

private:
    QtWindowControl *_owner;
};

QtWindowControl::QtWindowControl() : _filter(std::make_unique<EventFilter>(this)) {}

QtWindowControl::~QtWindowControl()
{
    // _window is a QPointer and reads as null when the host deleted the window first.
    if (_window)
        _window->removeEventFilter(_filter.get());
}

void QtWindowControl::attach(QWidget *window)
{
    if (_window)
        _window->removeEventFilter(_filter.get());
    _window = window;
    // A newly attached window gets its close requests intercepted again, even after an earlier one
    // was destroyed.
    _destroying = false;
    if (window) {
        window->installEventFilter(_filter.get());
        _ready.complete();
    }
}

void QtWindowControl::ensureAttached()
{
    // After destroy() the QPointer may be null; the _destroying test keeps a later show() from
    // attaching to the published window again.
    if (!_window && !_destroying && hostMainWindow())
        attach(hostMainWindow());
}

QCoro::Task<> QtWindowControl::waitUntilReady()
{
    ensureAttached();
    co_await _ready.future();
}

void QtWindowControl::show()
{
    ensureAttached();
    if (!_window)
        return;
    _window->show();
    // show() alone leaves a minimized window minimized; showNormal() restores it.
    _window->showNormal();
}

void QtWindowControl::hide()
{
    ensureAttached();
    if (_window)
        _window->hide();
}

void QtWindowControl::focus()
{
    ensureAttached();
    if (!_window)
        return;
    _window->raise();
    _window->activateWindow();
}

bool QtWindowControl::isVisible() const
{
    // Attaching happens on demand, so even this query may have to do it, hence the cast.
    const_cast<QtWindowControl *>(this)->ensureAttached();
    return _window && _window->isVisible();
}

void QtWindowControl::setTitle(const QString &title)
{
    ensureAttached();
    if (!_window)
        return;
    _window->setWindowTitle(title);
    // A line names the window by the title it shows. At start-up the UI code's
    // title replaces the host's, and its first one (Chinese until the UI's
    // language is known) is replaced again a moment later: the line waits until
    // the title has stayed for a while.
    const unsigned turn = ++_titleTurn;
    // Each call starts its own timer, and only the one with the latest turn prints. With titles
    // set at 0 and 200 ms, the timer at 500 ms finds turn 1 against 2 and stops; the one at 700 ms
    // prints. The filter is the timer's context object, so a pending timer dies with this control.
    QTimer::singleShot(kTitleSettleTime, _filter.get(), [this, turn] {
        if (turn != _titleTurn || !_window || _window->windowTitle() == _reportedTitle)
            return;
        _reportedTitle = _window->windowTitle();
        debugLog("[vornapp] main window \"" + _reportedTitle.toStdString() + "\" " + std::to_string(_window->width()) +
                 "x" + std::to_string(_window->height()));
    });
}

QString QtWindowControl::title() const
{
    return _window ? _window->windowTitle() : QString();
}

void QtWindowControl::setPreventClose(bool prevent)
{
    _preventClose = prevent;
}

QCoro::Task<> QtWindowControl::destroy()
{
    ensureAttached();
    if (_window) {
        // The flag must be set before close(), which delivers the close event to the filter at
        // once; otherwise the filter would refuse it.
        _destroying = true;
        _window->close();
    }
    co_return;
}

QCoro::Task<> FakeWindowControl::waitUntilReady()
{
    co_await _ready.future();
}

void FakeWindowControl::show()
{
    _visible = true;
}

void FakeWindowControl::hide()
{
    _visible = false;
}

void FakeWindowControl::focus()
{
    ++focusCount;
}

QCoro::Task<> FakeWindowControl::destroy()
{
    ++destroyCount;
    if (_destroyHangs) {
        // Nothing completes this one, so the coroutine stays suspended and destroyed remains
        // false, though the call has been counted.
        Completer<> never;
        co_await never.future();
    }
    destroyed = true;
    _visible = false;
}

void FakeWindowControl::setReady(bool ready)
{
    if (ready)
        _ready.complete();
    else
        _ready = Completer<>();
}

void FakeWindowControl::simulateClose()
{
    // The same order as in the Qt filter: listeners already see the window hidden when the event
    // arrives.
    if (!_preventClose)
        _visible = false;
    notifyClose();
}

void FakeWindowControl::simulateFocus()
{
    notifyFocus();
}

QtWindowControl &qtWindowControl()
{
    static QtWindowControl *control = new QtWindowControl(); // lives as long as the process
    return *control;
}

using WindowSeam = Replaceable<WindowControl, +[] { return unowned<WindowControl>(qtWindowControl()); }>;

WindowControl &windowControl()
{
    return *WindowSeam::current();
}

void setWindowControl(std::shared_ptr<WindowControl> replacement)
{
    WindowSeam::set(std::move(replacement));
}

} // namespace vorn::platform
