/*
 * Drives a shell window the way a user would and reads back what it shows. The constructor picks
 * the clock, clears the process-wide scheduler, theme and notices, sets language and colours, and
 * only then builds and shows the window, so its widgets start in the chosen state. Taps, drags,
 * typing and clock moves end in flush(), which runs queued work before the test looks again. The
 * destructor clears the shared state too, so nothing carries over to the next test in the process.
 */
#include "tests/support/screen_harness.h"

#include "app/kit/animation.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/kit_timings.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/screens/app_theme.h"
#include "tests/support/async_helpers.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QTest>

namespace vorn::test {

using namespace std::chrono_literals;

std::filesystem::path screenshotDir()
{
    const std::filesystem::path dir = buildDir() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

ScreenHarness::ScreenHarness(ScreenOptions options)
{
    // A given clock wins over realTime. _clockInUse stays null only when realTime is set and no
    // clock is given, and advance() and flush() then run the real event loop instead.
    if (options.clock != nullptr) {
        _clockInUse = options.clock;
    } else if (!options.realTime) {
        _ownClock.emplace();
        _clockInUse = &**_ownClock;
    }
    app::kit::installFonts();
    app::kit::FrameScheduler::instance().resetForTests();
    app::kit::ThemeState::resetForTests();
    app::NoticeArea::instance().removeAll();
    setEnglish(options.english);
    setDark(options.dark);
    _shell.reset(options.shell ? options.shell() : new app::kit::WindowShell());
    _shell->setInsets(options.insets);
    _shell->setFixedSize(options.size);
    _shell->show();
    flush();
}

ScreenHarness::~ScreenHarness()
{
    // The shell goes while the clock and language provider are still in place, and flush() runs
    // the deletions it left behind. Resetting first would let the living window react to the
    // change.
    _shell.reset();
    flush();
    app::kit::FrameScheduler::instance().resetForTests();
    app::kit::ThemeState::resetForTests();
    app::NoticeArea::instance().removeAll();
    app::setRootLanguageProvider(nullptr);
}

void ScreenHarness::setDark(bool dark, bool animate)
{
    app::kit::ThemeState::instance().setColors(dark ? app::AppThemeColors::dark() : app::AppThemeColors::light(),
                                               animate);
}

void ScreenHarness::setEnglish(bool english)
{
    const app::AppLanguage language = english ? app::AppLanguage::en : app::AppLanguage::zh;
    app::setRootLanguageProvider([language] { return std::optional(language); });
    // The constructor calls this before the shell exists, so there is nothing to tell yet. Later
    // calls deliver the event synchronously, which is why one on the stack will do.
    if (_shell) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(_shell.get(), &change);
    }
}

void ScreenHarness::setPage(QWidget *page)
{
    _shell->navigator()->replaceAll(page);
    advance(app::kit::kitTimings().pageTransition);
}

namespace {
// Gives an empty string for widgets of other kinds, so a search for an empty text matches those
// too. A line edit with the placeholder "Name" is found as "Name" while empty, and only as "Ann"
// once that is typed.
QString shownText(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        return button->text();
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
    if (auto *edit = qobject_cast<QPlainTextEdit *>(widget))
        return edit->toPlainText().isEmpty() ? edit->placeholderText() : edit->toPlainText();
    if (auto *tag = qobject_cast<app::kit::Tag *>(widget))
        return tag->text();
    if (auto *chip = qobject_cast<app::kit::Chip *>(widget))
        return chip->text();
    return {};
}
} // namespace

QWidget *ScreenHarness::findText(const QString &text) const
{
    // The topmost match: widgets added later (sheets, dialogs) come last.
    QWidget *found = nullptr;
    for (QWidget *widget : _shell->findChildren<QWidget *>()) {
        if (widget->isVisible() && app::kit::isMounted(widget) && shownText(widget) == text)
            found = widget;
    }
    return found;
}

int ScreenHarness::countText(const QString &text) const
{
    int count = 0;
    for (QWidget *widget : _shell->findChildren<QWidget *>()) {
        if (widget->isVisible() && app::kit::isMounted(widget) && shownText(widget) == text)
            ++count;
    }
    return count;
}

void ScreenHarness::tap(QWidget *widget)
{
    if (!widget)
        throw std::runtime_error("tap: no widget");
    tapAt(widget, widget->rect().center());
}

void ScreenHarness::tapAt(QWidget *widget, QPoint position)
{
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, position);
    flush();
}

void ScreenHarness::tapText(const QString &text)
{
    QWidget *widget = findText(text);
    if (!widget)
        throw std::runtime_error("tapText: no widget shows " + text.toStdString());
    tap(widget);
}

void ScreenHarness::drag(QWidget *widget, QPoint from, int dy)
{
    // The widget may move under the pointer: positions are fixed on the screen.
    const QPointF globalStart = widget->mapToGlobal(QPointF(from));
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
    const int steps = 5;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing makes the last step land on the full distance: dy = 12 gives
        // 2, 4, 7, 9 and 12, where dividing first would stop at 10. The local position is mapped
        // anew each time because a widget that follows the pointer shifts its own coordinates.
        const QPointF global = globalStart + QPointF(0, dy * i / steps);
        QMouseEvent move(QEvent::MouseMove, widget->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &move);
    }
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, QPoint(from.x(), from.y() + dy));
    flush();
}

void ScreenHarness::type(QWidget *field, const QString &text)
{
    // The field itself is tried first, then a TextField's edit, then a line edit among its
    // descendants, and last a plain-text editor. A null field falls through all of these and ends
    // in the exception.
    auto *edit = qobject_cast<QLineEdit *>(field);
    if (!edit) {
        if (auto *textField = qobject_cast<app::kit::TextField *>(field))
            edit = textField->lineEdit();
        else if (field)
            edit = field->findChild<QLineEdit *>();
    }
    if (!edit) {
        // A multi-line field: its plain-text editor.
        auto *plain = qobject_cast<QPlainTextEdit *>(field);
        if (!plain && field)
            plain = field->findChild<QPlainTextEdit *>();
        if (!plain)
            throw std::runtime_error("type: no text field");
        QTest::keyClicks(plain, text);
        flush();
        return;
    }
    QTest::keyClicks(edit, text);
    flush();
}

void ScreenHarness::advance(platform::Duration duration)
{
    if (_clockInUse == nullptr) {
        processEventsUntil([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        flush();
        return;
    }
    // The clock moves before the frame so that the frame sees the new time. One frame is requested
    // however long the duration: advance(300ms) does not ask for the steps in between, so a test
    // that needs them must advance in smaller parts.
    _clockInUse->advance(duration);
    app::kit::FrameScheduler::instance().runFrameNow();
    flush();
}

void ScreenHarness::flush()
{
    // Deferred deletes are sent by hand because processEvents() does not handle them. This pass
    // removes widgets already released before other work runs, and the second one removes those
    // which that work released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (_clockInUse != nullptr)
        _clockInUse->flush();
    else
        QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QImage ScreenHarness::grab() const
{
    return _shell->grab().toImage();
}

QColor ScreenHarness::pixel(QPoint position) const
{
    // Renders the whole window for one pixel; to compare many, take one grab() and read from it.
    return grab().pixelColor(position);
}

std::filesystem::path ScreenHarness::screenshot(const QString &name) const
{
    const std::filesystem::path path = screenshotDir() / (name.toStdString() + ".png");
    grab().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

} // namespace vorn::test
