/*
 * Measures and paints texts from one description, so that what is reported as shown, cut or
 * covered agrees with what is drawn. A text takes one of three paths, chosen by wraps() and
 * wrapsFreely(): a single line, a free wrap left to QPainter, or a wrap with a line limit laid out
 * here. shownLines(), isCut(), inkRect() and paintDrawnText() each branch on these, so a change to
 * one path has to be made in all of them.
 */
#include "app/kit/drawn_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace vorn::app::kit {

namespace {

// Slack in pixels for fractional metrics: in a room 100 wide, an advance of 100.4 still fits and
// 100.6 is cut.
constexpr double kTolerance = 0.5;

// A line limit wraps the text even without the word wrap flag.
bool wraps(const DrawnText &t)
{
    return t.maxLines > 0 || (t.flags & Qt::TextWordWrap);
}

// Wrapped without a limit: laid out by QPainter::drawText itself.
bool wrapsFreely(const DrawnText &t)
{
    return t.maxLines == 0 && (t.flags & Qt::TextWordWrap);
}

// What the whole wrapped text takes at the room's width, placed in the room
// by the alignment (past the room's edges when it does not fit).
QRectF freeWrapRect(const DrawnText &t)
{
    return QFontMetricsF(t.font).boundingRect(t.room, t.flags, t.text);
}

// Every line of the whole text at the room's width, uncut.
QStringList wrappedLines(const DrawnText &t)
{
    QTextLayout layout(t.text, t.font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The lower bound of 1 keeps a usable line width in an empty room.
        line.setLineWidth(std::max(1.0, t.room.width()));
        // The slices keep their trailing spaces, so joining them with nothing between gives the
        // text back.
        lines << t.text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines;
}

// The left edge of a line of this advance, by the horizontal alignment.
double lineLeft(const DrawnText &t, double advance)
{
    // In a room from 0 to 100, an advance of 40 starts at 60 when right-aligned and at 30 when
    // centred. A centred line wider than the room sticks out on both sides.
    if (t.flags & Qt::AlignRight)
        return t.room.right() - advance;
    if (t.flags & Qt::AlignHCenter)
        return t.room.left() + (t.room.width() - advance) / 2;
    return t.room.left();
}

// The baseline of one line in the room, as QPainter::drawText places it.
double lineBaseline(const DrawnText &t)
{
    const QFontMetricsF metrics(t.font);
    // A set baseline is an offset from the room's top and overrides the vertical alignment.
    if (t.baseline)
        return t.room.top() + *t.baseline;
    if (t.flags & Qt::AlignBottom)
        return t.room.bottom() - metrics.descent();
    // For a room 50 high with ascent 12 and descent 4, the baseline lies at (50 - 16) / 2 + 12 =
    // 29.
    if (t.flags & Qt::AlignVCenter)
        return t.room.top() + (t.room.height() - metrics.height()) / 2 + metrics.ascent();
    return t.room.top() + metrics.ascent();
}

} // namespace

DrawnText drawnText(const QString &text, const QFont &font, const QRectF &room, int flags)
{
    DrawnText drawn;
    drawn.text = text;
    drawn.font = font;
    drawn.room = room;
    drawn.flags = flags;
    return drawn;
}

QStringList shownLines(const DrawnText &t)
{
    const QFontMetricsF metrics(t.font);
    if (!wraps(t)) {
        if (t.elide)
            return {metrics.elidedText(t.text, Qt::ElideRight, t.room.width())};
        return {t.text};
    }
    // One entry holding the whole text, not one per line, as QPainter breaks it while drawing.
    if (wrapsFreely(t))
        return {t.text};
    QStringList lines = wrappedLines(t);
    if (t.maxLines > 0 && lines.size() > t.maxLines) {
        // The last line allowed takes the rest of the text, cut to the width.
        QString rest = lines.mid(t.maxLines - 1).join(QString());
        // With a limit of 2 and four wrapped lines, the first stays and lines two to four become
        // one elided line. With a limit of 1 the whole text is elided.
        lines = lines.mid(0, t.maxLines - 1);
        lines << metrics.elidedText(rest, Qt::ElideRight, t.room.width());
    }
    // Spaces left at the breaks would shift centred and right-aligned lines.
    for (QString &line : lines)
        line = line.trimmed();
    return lines;
}

bool isCut(const DrawnText &t)
{
    const QFontMetricsF metrics(t.font);
    // Measures the full text, so an elided line counts as cut; the height is not checked.
    if (!wraps(t))
        return metrics.horizontalAdvance(t.text) > t.room.width() + kTolerance;
    if (wrapsFreely(t)) {
        const QRectF needed = freeWrapRect(t);
        return needed.height() > t.room.height() + kTolerance || needed.width() > t.room.width() + kTolerance;
    }
    const qsizetype lines = wrappedLines(t).size();
    if (t.maxLines > 0 && lines > t.maxLines)
        return true;
    return lines * metrics.lineSpacing() > t.room.height() + kTolerance;
}

QRectF inkRect(const DrawnText &t)
{
    if (wrapsFreely(t))
        return freeWrapRect(t);
    const QFontMetricsF metrics(t.font);
    const QStringList lines = shownLines(t);
    if (!wraps(t)) {
        const QString &line = lines.front();
        const double advance = metrics.horizontalAdvance(line);
        const QRectF glyphs = metrics.tightBoundingRect(line);
        // The width is the advance, but the height is that of the glyphs: their top is relative to
        // the baseline and negative above it.
        return QRectF(lineLeft(t, advance), lineBaseline(t) + glyphs.top(), advance, glyphs.height());
    }
    double widest = 0;
    for (const QString &line : lines)
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // Starts at the room's top whatever the vertical alignment, as paintDrawnText() stacks these
    // lines from there.
    return QRectF(lineLeft(t, widest), t.room.top(), widest, lines.size() * metrics.lineSpacing());
}

// Sets the font but no pen, so the colour is the one the caller has set on the painter.
void paintDrawnText(QPainter &painter, const DrawnText &t)
{
    painter.setFont(t.font);
    const QStringList lines = shownLines(t);
    if (!wraps(t)) {
        if (t.baseline) {
            const double advance = QFontMetricsF(t.font).horizontalAdvance(lines.front());
            painter.drawText(QPointF(lineLeft(t, advance), lineBaseline(t)), lines.front());
            return;
        }
        painter.drawText(t.room, t.flags | Qt::TextSingleLine, lines.front());
        return;
    }
    if (wrapsFreely(t)) {
        painter.drawText(t.room, t.flags, t.text);
        return;
    }
    const double lineHeight = QFontMetricsF(t.font).lineSpacing();
    double y = t.room.top();
    for (const QString &line : lines) {
        painter.drawText(QRectF(t.room.left(), y, t.room.width(), lineHeight),
                         (t.flags & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += lineHeight;
    }
}

void paintDrawnTexts(QPainter &painter, const DrawnTextSource &source)
{
    for (const DrawnText &text : source.drawnTexts())
        paintDrawnText(painter, text);
}

} // namespace vorn::app::kit
