/*
 * Walks a window's widget tree from the top and collects a line of text for each layout fault. At
 * each widget the walk checks the text it shows, then the place of its children in it and in the
 * window, goes down into each child, and last compares the children with each other. Whether a
 * scroll view lies above is passed down, since scrolled content may leave the window. All checks
 * append to one list, so a fault does not end the walk.
 */
#include "tests/support/layout_check.h"

#include "app/kit/controls.h"
#include "app/kit/drawn_text.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notice_overlay.h"
#include "app/kit/scroll_view.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

#include <sstream>

namespace vorn::test {

namespace {

QString rectText(const QRect &r)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// isHidden() asks about the widget itself and not its ancestors, so children count even when their
// window is not on the screen. Child windows are left out because their geometry is not in the
// parent's coordinates, and an empty widget has nothing to show.
bool shown(const QWidget *widget)
{
    return !widget->isHidden() && !widget->isWindow() && widget->width() > 0 && widget->height() > 0;
}

// The child that a scroll view moves: it may lie past its parent's edges.
bool isScrolledContent(const QWidget *parent, const QWidget *child)
{
    if (const auto *scroll = qobject_cast<const app::kit::ScrollView *>(parent))
        return scroll->content() == child;
    // In a Qt scroll area the content is a child of the viewport, and the viewport a child of the
    // area, so the area is looked for one level above the parent.
    if (const auto *area = qobject_cast<const QAbstractScrollArea *>(parent ? parent->parentWidget() : nullptr))
        return area->viewport() == parent;
    return false;
}

// Layers that move on their own: judged only at rest.
bool isMoving(const QWidget *widget)
{
    // A panel drawn somewhere other than its laid-out geometry is still on its way, even when the
    // layer is not closing.
    if (const auto *layer = qobject_cast<const app::kit::ModalLayer *>(widget))
        return layer->isClosing() || layer->panelRect() != layer->panel()->geometry();
    if (const auto *navigator = qobject_cast<const app::kit::Navigator *>(widget))
        return navigator->isTransitioning();
    return false;
}

const app::kit::DrawnTextSource *drawnTextsOf(const QWidget *widget)
{
    return dynamic_cast<const app::kit::DrawnTextSource *>(widget);
}

// Only these kinds are compared for overlap; plain containers and backgrounds may lie under or
// over their siblings.
bool isControl(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLabel *>(widget) ||
           qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QAbstractScrollArea *>(widget) ||
           drawnTextsOf(widget);
}

QString rectText(const QRectF &r)
{
    return QStringLiteral("(%1,%2 %3x%4)")
        .arg(r.x(), 0, 'f', 1)
        .arg(r.y(), 0, 'f', 1)
        .arg(r.width(), 0, 'f', 1)
        .arg(r.height(), 0, 'f', 1);
}

// A text that the widget paints, as it paints it: cut only where the screen
// asks for the cut, its glyphs inside the widget.
void checkDrawnText(const QWidget *widget, const app::kit::DrawnText &text, std::vector<std::string> &faults)
{
    if (text.text.isEmpty())
        return;
    const QString name =
        QString::fromStdString(describeWidget(widget)) + QStringLiteral(" text \"%1\"").arg(text.text.left(60));
    // Permission alone is not enough: the text must also have an ellipsis or a line limit, or a
    // cut still counts as a fault.
    const bool asked = text.cutAllowed && (text.elide || text.maxLines > 0);
    if (app::kit::isCut(text) && !asked) {
        const QFontMetricsF metrics(text.font);
        faults.push_back(QStringLiteral("%1 is cut: it needs %2 wide (one line) and has %3 in %4x%5")
                             .arg(name)
                             .arg(metrics.horizontalAdvance(text.text), 0, 'f', 1)
                             .arg(rectText(text.room))
                             .arg(widget->width())
                             .arg(widget->height())
                             .toStdString());
        // A cut text gives one fault; where its glyphs lie is not judged as well.
        return;
    }
    // Glyph edges fall between pixels, so half a pixel is let through: in a widget 20 high, ink
    // down to 20.4 passes and ink down to 20.6 is a fault.
    constexpr double tolerance = 0.5;
    const QRectF ink = app::kit::inkRect(text);
    if (ink.top() < -tolerance || ink.bottom() > widget->height() + tolerance || ink.left() < -tolerance ||
        ink.right() > widget->width() + tolerance)
        faults.push_back(QStringLiteral("%1 is %2x%3, its text's glyphs lie at %4")
                             .arg(name)
                             .arg(widget->width())
                             .arg(widget->height())
                             .arg(rectText(ink))
                             .toStdString());
}

// A field's placeholder, shown while it is empty, within the field.
void checkPlaceholder(const QLineEdit *edit, std::vector<std::string> &faults)
{
    if (!edit->text().isEmpty() || edit->placeholderText().isEmpty())
        return;
    // With a contents width of 200 the room is 196, so a placeholder that needs 196 fits and one
    // that needs 197 is reported.
    const int needed = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
    // The line edit's own margins of 2 on each side.
    const int room = edit->contentsRect().width() - 4;
    if (needed > room)
        faults.push_back(QStringLiteral("%1 placeholder \"%2\" needs %3 wide and has %4")
                             .arg(QString::fromStdString(describeWidget(edit)), edit->placeholderText())
                             .arg(needed)
                             .arg(room)
                             .toStdString());
}

// Where the ink of a single line lies in the label, as it is painted: the
// line box placed by the vertical alignment, the glyphs on its baseline.
QRect singleLineInk(const QLabel *label)
{
    const QFontMetrics metrics = label->fontMetrics();
    const QRect area = label->contentsRect();
    const Qt::Alignment align = label->alignment();
    int lineTop = area.top();
    if (align & Qt::AlignVCenter)
        lineTop += (area.height() - metrics.height()) / 2;
    else if (align & Qt::AlignBottom)
        lineTop += area.height() - metrics.height();
    // This rectangle is relative to the baseline, so its top is usually negative. In an area 30
    // high from 0, with a line height of 20, an ascent of 15 and an ink top of -11, a centred line
    // starts at 5 and its ink at 5 + 15 - 11 = 9.
    const QRect ink = metrics.tightBoundingRect(label->text());
    return QRect(area.left(), lineTop + metrics.ascent() + ink.top(), metrics.horizontalAdvance(label->text()),
                 ink.height());
}

// A plain Qt label (the kit's own report what they paint): a wrapped one as
// high as its text needs at its width; the glyphs of a single line, placed
// as QLabel paints them, within it.
void checkLabel(const QLabel *label, std::vector<std::string> &faults)
{
    if (label->text().isEmpty())
        return;
    const QString name = QString::fromStdString(describeWidget(label));
    if (label->wordWrap()) {
        // The height needed depends on the width, so it is asked for at the width the layout gave
        // the label.
        const int needed = label->heightForWidth(label->width());
        if (label->height() < needed)
            faults.push_back(QStringLiteral("%1 is %2 high, its text needs %3 at width %4")
                                 .arg(name)
                                 .arg(label->height())
                                 .arg(needed)
                                 .arg(label->width())
                                 .toStdString());
        return;
    }
    const QRect ink = singleLineInk(label);
    // QRect's bottom and right are the last pixel inside, hence the comparisons with >=. In a
    // label 20 high the ink may reach row 19; in contents 50 wide from 0, an advance of 50 ends at
    // 49 and passes, while 51 ends at 50 and is reported.
    if (ink.top() < 0 || ink.bottom() >= label->height() || ink.right() >= label->contentsRect().right() + 1)
        faults.push_back(QStringLiteral("%1 is %2x%3, its text's glyphs lie at %4")
                             .arg(name)
                             .arg(label->width())
                             .arg(label->height())
                             .arg(rectText(ink))
                             .toStdString());
}

// The caller has already checked this widget's own place; here its text and its children are
// judged. Once scrolled is true it stays true for everything below.
void visit(const QWidget *widget, const QRect &windowRect, bool scrolled, std::vector<std::string> &faults)
{
    // The return skips the whole subtree, not just this widget.
    if (isMoving(widget) || qobject_cast<const app::kit::NoticeOverlay *>(widget))
        return;
    // This comes before the QLabel case: a label that reports its own painted texts is judged by
    // those and not measured a second time as a plain label.
    if (const app::kit::DrawnTextSource *source = drawnTextsOf(widget)) {
        for (const app::kit::DrawnText &text : source->drawnTexts())
            checkDrawnText(widget, text, faults);
    } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        checkLabel(label, faults);
    }
    if (const auto *edit = qobject_cast<const QLineEdit *>(widget))
        checkPlaceholder(edit, faults);

    std::vector<const QWidget *> children;
    for (const QObject *object : widget->children()) {
        // children() also holds objects that are not widgets, such as layouts; the cast gives null
        // for them.
        const auto *child = qobject_cast<const QWidget *>(object);
        if (child && shown(child))
            children.push_back(child);
    }
    for (const QWidget *child : children) {
        const bool content = isScrolledContent(widget, child);
        // Both rectangles are in the parent's coordinates: rect() starts at (0,0) and geometry()
        // is relative to it.
        if (!content && !widget->rect().contains(child->geometry()))
            faults.push_back(QStringLiteral("%1 %2 extends outside its parent %3 %4")
                                 .arg(QString::fromStdString(describeWidget(child)), rectText(child->geometry()),
                                      QString::fromStdString(describeWidget(widget)), rectText(widget->rect()))
                                 .toStdString());
        // This lifts only the window check. Inside scrolled content a widget must still lie within
        // its own parent.
        const bool inScroll = scrolled || content;
        if (!inScroll) {
            const QRect inWindow(child->mapTo(child->window(), QPoint(0, 0)), child->size());
            if (!windowRect.contains(inWindow))
                faults.push_back(QStringLiteral("%1 %2 extends outside the window")
                                     .arg(QString::fromStdString(describeWidget(child)), rectText(inWindow))
                                     .toStdString());
        }
        visit(child, windowRect, inScroll, faults);
    }
    // Sibling controls that overlap.
    for (size_t i = 0; i < children.size(); ++i) {
        if (!isControl(children[i]))
            continue;
        // Starting after i reports each pair once. Controls that only touch pass: one at x 0 and
        // 50 wide ends at pixel 49, so a neighbour at x 50 does not intersect it.
        for (size_t j = i + 1; j < children.size(); ++j) {
            if (isControl(children[j]) && children[i]->geometry().intersects(children[j]->geometry()))
                faults.push_back(
                    QStringLiteral("%1 %2 overlaps %3 %4")
                        .arg(QString::fromStdString(describeWidget(children[i])), rectText(children[i]->geometry()),
                             QString::fromStdString(describeWidget(children[j])), rectText(children[j]->geometry()))
                        .toStdString());
        }
    }
}

} // namespace

std::vector<std::string> layoutFaults(const QWidget *window)
{
    std::vector<std::string> faults;
    // The window is the root, so its own place is not judged, only what it holds.
    visit(window, window->rect(), false, faults);
    return faults;
}

QRect visibleRectInWindow(const QWidget *widget)
{
    QRect visible(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    // Each ancestor up to the window trims the rectangle. A widget of 100x40 at y 90 in a parent
    // of 100x100 keeps a strip of 100x10.
    for (const QWidget *w = widget->parentWidget(); w; w = w->parentWidget())
        visible &= QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
    return visible;
}

std::string describeWidget(const QWidget *widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        text += QLatin1Char('#') + widget->objectName();
    QString shownText;
    if (const auto *label = qobject_cast<const QLabel *>(widget))
        shownText = label->text();
    else if (const auto *button = qobject_cast<const QAbstractButton *>(widget))
        shownText = button->text();
    // The text is shortened to 40 characters to keep report lines readable; a widget without text
    // is named by class and object name only.
    if (!shownText.isEmpty())
        text += QStringLiteral(" \"%1\"").arg(shownText.left(40));
    return text.toStdString();
}

std::string joined(const std::vector<std::string> &lines)
{
    std::ostringstream out;
    // Each line starts with its own line break, so the result can follow a message directly, and
    // no lines give an empty string.
    for (const std::string &line : lines)
        out << "\n  " << line;
    return out.str();
}

} // namespace vorn::test
