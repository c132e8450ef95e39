#include "app/kit/notice_overlay.h"

#include "app/app_timings.h"
#include "app/kit/controls.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace vorn::app::kit {

namespace {
constexpr int kSide = 16;
constexpr int kMinHeight = 48;
constexpr int kPadding = 14;
constexpr int kSpinnerSize = 18;

QFont noticeFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPixelSize(14);
    return font;
}
} // namespace

NoticeOverlay::NoticeOverlay(QWidget *shell) : QWidget(shell), _spin(std::chrono::milliseconds(900), this)
{
    hide();
    connect(&_spin, &AnimationController::valueChanged, this, [this] { update(); });
}

NoticeOverlay::~NoticeOverlay()
{
    cancelTimer();
}

void NoticeOverlay::cancelTimer()
{
    if (_timer != 0 && _timerClock == &platform::processClock())
        _timerClock->cancel(_timer);
    _timer = 0;
    _timerClock = nullptr;
}

void NoticeOverlay::showNotice(const QString &text, platform::Duration duration, bool busy)
{
    cancelTimer();
    _text = text;
    _busy = busy;
    if (busy)
        _spin.repeat();
    else
        _spin.stop();
    _timerClock = &platform::processClock();
    _timer = _timerClock->callAfter(duration, [this] {
        _timer = 0;
        clear();
    });
    relayout();
    show();
    raise();
    update();
}

void NoticeOverlay::clear()
{
    cancelTimer();
    _text.clear();
    _busy = false;
    _spin.stop();
    hide();
}

void NoticeOverlay::relayout()
{
    auto *shell = qobject_cast<WindowShell *>(parentWidget());
    const int top = (shell ? shell->insets().top() : 0) + kSide;
    const int w = std::max(0, parentWidget()->width() - 2 * kSide);
    const int textWidth = w - 2 * kPadding - (_busy ? kSpinnerSize + 12 : 0);
    const QFontMetrics metrics(noticeFont(this));
    const int textHeight =
        metrics.boundingRect(QRect(0, 0, std::max(1, textWidth), 10000), Qt::TextWordWrap, _text).height();
    setGeometry(kSide, top, w, std::max(kMinHeight, textHeight + 2 * kPadding));
}

void NoticeOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, colors().snackBarBackground);
    QRect textRect = rect().adjusted(kPadding, 0, -kPadding, 0);
    if (_busy) {
        const QRectF spinner(kPadding, (height() - kSpinnerSize) / 2.0, kSpinnerSize, kSpinnerSize);
        paintSpinner(painter, spinner, Qt::white, _spin.value());
        textRect.setLeft(kPadding + kSpinnerSize + 12);
    }
    painter.setPen(Qt::white);
    painter.setFont(noticeFont(this));
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, _text);
}

void BusyNoticeHandle::dismiss() const
{
    if (!isMounted(_context))
        return;
    if (WindowShell *shell = shellOf(_context))
        shell->notices()->clear();
}

void showNotice(QWidget *context, const QString &text)
{
    if (!isMounted(context))
        return;
    shellOf(context)->notices()->showNotice(text, appTimings().notice, false);
}

std::optional<BusyNoticeHandle> showBusyNotice(QWidget *context, const QString &text)
{
    if (!isMounted(context))
        return std::nullopt;
    shellOf(context)->notices()->showNotice(text, appTimings().busyNotice, true);
    return BusyNoticeHandle(context);
}

} // namespace vorn::app::kit
