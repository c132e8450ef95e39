/*
 * Mirrors the current notice of a NoticeArea in a child widget of the shell. Each noticeChanged
 * signal leads to sync(), which copies the text and busy state, runs or stops the spinner, and
 * then either hides the widget or places, shows and raises it. Painting uses only these copies and
 * the geometry that relayout() set.
 */
#include "app/kit/notice_overlay.h"

#include "app/kit/controls.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace vorn::app::kit {

namespace {
constexpr int kMinHeight = 48;
constexpr int kPadding = 14;
constexpr int kSpinnerSize = 18;

// Measuring and painting share this font; with different ones the text could wrap to more lines
// than the height allows.
QFont noticeFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPixelSize(14);
    return font;
}
} // namespace

NoticeOverlay::NoticeOverlay(QWidget *shell, NoticeArea *area)
    : QWidget(shell), _area(area ? area : &NoticeArea::instance()), _spin(std::chrono::milliseconds(900), this)
{
    hide();
    // It floats over the top of the page, where a back button or a link may
    // lie: taps go through it to them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&_spin, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    connect(_area.data(), &NoticeArea::noticeChanged, this, &NoticeOverlay::sync);
    sync();
}

void NoticeOverlay::sync()
{
    // The conditional yields a temporary optional, which this reference keeps alive to the end of
    // the function. An area that has been destroyed counts as having no notice.
    const auto &notice = _area ? _area->current() : std::nullopt;
    _text = notice ? notice->text : QString();
    _busy = notice && notice->busy;
    if (_busy)
        _spin.repeat();
    else
        _spin.stop();
    if (!notice) {
        hide();
        return;
    }
    relayout();
    show();
    raise();
    update();
}

void NoticeOverlay::relayout()
{
    // The margins of the notice service: left and right 16, 16 below the top inset.
    auto *shell = qobject_cast<WindowShell *>(parentWidget());
    const int topInset = shell ? shell->insets().top() : 0;
    const QMargins margins = appSnackBarMargin(parentWidget()->height(), topInset);
    // For a parent 800 high with a top inset of 20 the bottom margin is 716, so top = 800 - 716 -
    // 48 = 36, which is the inset plus 16. A taller notice grows downwards from there.
    const int top = parentWidget()->height() - margins.bottom() - kMinHeight;
    const int w = std::max(0, parentWidget()->width() - margins.left() - margins.right());
    // Must match the insets in paintEvent. A parent 400 wide gives w = 368 and 340 for the text,
    // or 310 beside a spinner.
    const int textWidth = w - 2 * kPadding - (_busy ? kSpinnerSize + 12 : 0);
    const QFontMetrics metrics(noticeFont(this));
    const int textHeight =
        metrics.boundingRect(QRect(0, 0, std::max(1, textWidth), 10000), Qt::TextWordWrap, _text).height();
    setGeometry(margins.left(), top, w, std::max(kMinHeight, textHeight + 2 * kPadding));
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

} // namespace vorn::app::kit
