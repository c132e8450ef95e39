/*
 * Puts a frameless QPlainTextEdit into a widget that paints the rounded frame and grows with the
 * text between two line limits. Text changes and resizes lead to updateHeight(), which counts the
 * laid-out lines and fixes the height; past the upper limit the edit scrolls. The edit holds the
 * focus, so an event filter tells the outer widget when to repaint its frame.
 */
#include "app/kit/multiline_field.h"

#include "app/kit/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vorn::app::kit {

namespace {
constexpr int kPaddingH = 12;
constexpr int kPaddingV = 10;
constexpr int kRadius = 10;
constexpr int kFontSize = 14;
} // namespace

// The limits are put in order here, as std::clamp() in updateHeight() needs: 0 and -1 become 1 and
// 1.
MultilineTextField::MultilineTextField(const Text &placeholder, int minLines, int maxLines, QWidget *parent)
    : QWidget(parent), _edit(new QPlainTextEdit), _minLines(std::max(1, minLines)),
      _maxLines(std::max(_minLines, maxLines)), _visibleLines(_minLines)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPaddingH, kPaddingV, kPaddingH - 4, kPaddingV);
    layout->addWidget(_edit);
    QFont font = _edit->font();
    font.setPixelSize(kFontSize);
    _edit->setFont(font);
    _edit->setFrameShape(QFrame::NoFrame);
    setPlaceholder(placeholder);
    _edit->setTabChangesFocus(true);
    _edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A document margin would add height that sizeHint() does not count.
    _edit->document()->setDocumentMargin(0);
    _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _edit->viewport()->setAutoFillBackground(false);
    _edit->setAutoFillBackground(false);
    _edit->installEventFilter(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Focus given to this widget goes on to the edit, which takes the keys.
    setFocusProxy(_edit);
    connect(_edit, &QPlainTextEdit::textChanged, this, [this] {
        updateHeight();
        emit textChanged();
    });
    onThemeChange(this, [this] { applyColors(); });
    updateHeight();
}

void MultilineTextField::setPlaceholder(const Text &placeholder)
{
    bindText(_edit, placeholder, [edit = _edit](const QString &shown) { edit->setPlaceholderText(shown); });
}

void MultilineTextField::setText(const QString &text)
{
    _edit->setPlainText(text);
    updateHeight();
}

int MultilineTextField::lineHeight() const
{
    return QFontMetrics(_edit->font()).lineSpacing();
}

QSize MultilineTextField::sizeHint() const
{
    // Two lines with a spacing of 17 px give 2 * 17 + 20 + 4 = 58 px.
    return QSize(300, _visibleLines * lineHeight() + 2 * kPaddingV + 4);
}

void MultilineTextField::updateHeight()
{
    // Lines as laid out at the current width (wrapped lines count), at least one.
    int lines = 0;
    // A block is one paragraph: one wrapped onto three lines and an empty one make 4. A block not
    // laid out yet counts as one line.
    for (QTextBlock block = _edit->document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    const int shown = std::clamp(lines, _minLines, _maxLines);
    // Ends the recursion: setFixedHeight() can cause a resize event, which calls this again with
    // nothing left to change.
    if (shown == _visibleLines && height() == sizeHint().height())
        return;
    _visibleLines = shown;
    setFixedHeight(sizeHint().height());
    updateGeometry();
}

void MultilineTextField::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width can wrap the text differently and so change the line count.
    updateHeight();
}

bool MultilineTextField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update(); // the frame shows the focus
    return QWidget::eventFilter(watched, event);
}

void MultilineTextField::applyColors()
{
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::Text, colors().textPrimary);
    palette.setColor(QPalette::PlaceholderText, colors().textMuted);
    // The edit's own background is transparent so that the fill painted by paintEvent() shows
    // through.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Highlight, withOpacity(colors().primary, 0.3));
    palette.setColor(QPalette::HighlightedText, colors().textPrimary);
    _edit->setPalette(palette);
    _edit->viewport()->setPalette(palette);
    update();
}

void MultilineTextField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool focused = _edit->hasFocus();
    painter.setPen(QPen(focused ? colors().secondary : colors().divider, focused ? 1.5 : 1.0));
    painter.setBrush(colors().surfaceSecondary);
    // The inset is half of the widest pen (1.5), which keeps the whole stroke inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), kRadius, kRadius);
}

} // namespace vorn::app::kit
