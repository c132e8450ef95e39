// Control of the application's single main window, as the UI code needs it:
// show, hide, focus, title, intercepting the close button, destroying it, and
// the close and focus events. The host owns the window and publishes it
// (setHostMainWindow), where the Qt implementation finds it; the UI code
// reaches it through windowControl().
//
// Close button: while close is prevented the window stays open and only the
// close event arrives; otherwise the window hides at once and the close event
// arrives too, so that the UI code ends the application in order. The window is
// really closed only by destroy().
#pragma once

#include "platform/async/completer.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace vorn::platform {

class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowClose() {}
    virtual void onWindowFocus() {}
};

class WindowControl {
public:
    virtual ~WindowControl() = default;

    // Resumes once the window exists.
    virtual QCoro::Task<> waitUntilReady() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual bool isVisible() const = 0;
    virtual void setTitle(const QString &title) = 0;
    virtual QString title() const = 0;
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventClose() const = 0;
    // Closes the window for good.
    virtual QCoro::Task<> destroy() = 0;

    void addListener(WindowListener *listener);
    void removeListener(WindowListener *listener);
    bool hasListener(WindowListener *listener) const;

protected:
    void notifyClose();
    void notifyFocus();

private:
    std::vector<WindowListener *> _listeners;
};

// The Qt implementation over the host's main window.
class QtWindowControl final : public WindowControl {
public:
    QtWindowControl();
    ~QtWindowControl() override;

    // The host's main window; its close and activation events are watched.
    void attach(QWidget *window);
    QWidget *window() const { return _window.data(); }

    QCoro::Task<> waitUntilReady() override;
    void show() override;
    void hide() override;
    void focus() override;
    bool isVisible() const override;
    void setTitle(const QString &title) override;
    QString title() const override;
    void setPreventClose(bool prevent) override;
    bool isPreventClose() const override { return _preventClose; }
    QCoro::Task<> destroy() override;

private:
    class EventFilter;
    friend class EventFilter;
    void ensureAttached();
    QPointer<QWidget> _window;
    std::unique_ptr<EventFilter> _filter;
    Completer<> _ready;
    bool _preventClose = false;
    bool _destroying = false;
    QString _reportedTitle;  // the title of the last "main window" line
    unsigned _titleTurn = 0; // counts the titles set, so that only the last one is reported
};

// A window for tests: records what was done, fires events on request, and can
// be told to never become ready or to never finish destroying.
class FakeWindowControl final : public WindowControl {
public:
    FakeWindowControl() { _ready.complete(); }

    QCoro::Task<> waitUntilReady() override;
    void show() override;
    void hide() override;
    void focus() override;
    bool isVisible() const override { return _visible; }
    void setTitle(const QString &title) override { _title = title; }
    QString title() const override { return _title; }
    void setPreventClose(bool prevent) override { _preventClose = prevent; }
    bool isPreventClose() const override { return _preventClose; }
    QCoro::Task<> destroy() override;

    void setReady(bool ready);
    void setDestroyHangs(bool hangs) { _destroyHangs = hangs; }
    void simulateClose();
    void simulateFocus();

    int focusCount = 0;
    int destroyCount = 0;
    bool destroyed = false;

private:
    Completer<> _ready;
    bool _visible = true;
    bool _preventClose = false;
    bool _destroyHangs = false;
    QString _title;
};

// The process-wide window control (the Qt one unless replaced).
WindowControl &windowControl();
QtWindowControl &qtWindowControl();
// Replaces it; nullptr restores the Qt one. For tests.
void setWindowControl(std::shared_ptr<WindowControl> replacement);

} // namespace vorn::platform
