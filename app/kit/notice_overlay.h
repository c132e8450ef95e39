// Notices: short messages floating at the top of the window, above pages,
// sheets and dialogs. At most one is visible: a new notice first removes the
// shown one. A plain notice stays AppTimings::notice (4 s), the busy notice (with
// a spinner) AppTimings::busyNotice (120 s) or until its handle dismisses it.
// Both are shown only while the widget that asks (the context) is mounted.
// Texts are plain text, never rich text.
#pragma once

#include "app/kit/animation.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace vorn::app::kit {

class NoticeOverlay : public QWidget {
    Q_OBJECT
public:
    explicit NoticeOverlay(QWidget *shell);
    ~NoticeOverlay() override;

    void showNotice(const QString &text, platform::Duration duration, bool busy);
    void clear();
    bool isShowing() const { return !_text.isEmpty(); }
    bool isBusy() const { return _busy && isShowing(); }
    const QString &text() const { return _text; }
    // Places the notice: 16 from the sides, 16 below the top inset.
    void relayout();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void cancelTimer();

    QString _text;
    bool _busy = false;
    uint64_t _timer = 0;
    platform::Clock *_timerClock = nullptr;
    AnimationController _spin;
};

// The handle of a busy notice: dismiss() removes the notices of its window while
// the context that showed it is still mounted.
class BusyNoticeHandle {
public:
    explicit BusyNoticeHandle(QWidget *context) : _context(context) {}
    void dismiss() const;

private:
    QPointer<QWidget> _context;
};

// Shows a notice for 4 s in the window of `context` when it is mounted.
void showNotice(QWidget *context, const QString &text);
// Shows the busy notice; nothing when the context is not mounted.
std::optional<BusyNoticeHandle> showBusyNotice(QWidget *context, const QString &text);

} // namespace vorn::app::kit
