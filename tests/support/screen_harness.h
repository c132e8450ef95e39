// The harness of screen tests: a window of a fixed size (550 × 800 unless told;
// 550 × 684 for the compact cases) holding a WindowShell, offscreen, on a manual
// clock, with the theme, language and safe-area insets chosen per test.
//
//   ScreenHarness h({.dark = true, .english = true});
//   h.setPage(new MyPage);                 // the navigator's only page
//   h.tap(h.findText("Connect"));          // find by shown text, tap
//   h.type(lineEdit, "text");
//   h.advance(100ms);                      // move the clock, then deliver a frame
//   h.pixel({10, 10});                     // read a colour of the window
//   h.screenshot("name");                  // build/screenshots/name.png
#pragma once

#include "app/kit/shell.h"
#include "platform/async/clock.h"

#include <QImage>
#include <QMargins>
#include <QSize>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vorn::test {

struct ScreenOptions {
    QSize size{550, 800};
    bool dark = false;
    bool english = false;
    QMargins insets{};
    // Builds the window's shell (a plain WindowShell unless given, e.g. the
    // application root).
    std::function<app::kit::WindowShell *()> shell{};
    // The manual clock that the test has already installed as the process
    // clock (a fresh one of the harness's own unless given).
    platform::ManualClock *clock = nullptr;
    // Real time instead (end-to-end tests against real processes): advance()
    // then lets that much time pass while processing events.
    bool realTime = false;
};

class ScreenHarness {
public:
    explicit ScreenHarness(ScreenOptions options = {});
    ~ScreenHarness();
    ScreenHarness(const ScreenHarness &) = delete;
    ScreenHarness &operator=(const ScreenHarness &) = delete;

    app::kit::WindowShell *shell() const { return _shell.get(); }
    // The manual clock (not with realTime).
    platform::ManualClock &clock() { return *_clockInUse; }

    void setDark(bool dark, bool animate = false);
    void setEnglish(bool english);

    // Makes the page the navigator's only page and lets its transition end.
    void setPage(QWidget *page);

    // The visible widget that shows the text (a label, a button, a field's
    // text or placeholder), or nullptr.
    QWidget *findText(const QString &text) const;
    int countText(const QString &text) const;
    void tap(QWidget *widget);
    void tapAt(QWidget *widget, QPoint position);
    void tapText(const QString &text);
    // Drags the widget's point by dy with the left button down.
    void drag(QWidget *widget, QPoint from, int dy);
    // Types into a line edit (a TextField's edit is found for the field) or
    // the editor of a multi-line field.
    void type(QWidget *field, const QString &text);

    // Moves the manual clock, then delivers a frame at the new time.
    void advance(platform::Duration duration);
    // Runs pending work (posted events, deferred deletes) without moving time.
    void flush();

    QImage grab() const;
    QColor pixel(QPoint position) const;
    // Writes the window as build/screenshots/<name>.png and gives the path.
    std::filesystem::path screenshot(const QString &name) const;

private:
    std::optional<platform::ScopedManualClock> _ownClock;
    platform::ManualClock *_clockInUse = nullptr;
    std::unique_ptr<app::kit::WindowShell> _shell;
};

// The folder of screenshots in the build tree (created on demand).
std::filesystem::path screenshotDir();

} // namespace vorn::test
