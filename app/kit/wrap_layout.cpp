/*
 * Places items from left to right and starts a new row when the next one does not fit. arrange()
 * does this walk for setGeometry(), heightForWidth() and rowCount(), so the reported height and
 * the placed rows agree; only setGeometry() lets it move items.
 */
#include "app/kit/wrap_layout.h"

#include <QWidget>

#include <algorithm>

namespace vorn::app::kit {

WrapLayout::WrapLayout(QWidget *parent, int spacing, int runSpacing) : QLayout(parent), _runSpacing(runSpacing)
{
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout()
{
    // takeAt() gives nullptr once the list is empty, which ends the loop. Deleting a widget's
    // layout item does not delete the widget.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void WrapLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

QLayoutItem *WrapLayout::itemAt(int index) const
{
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem *WrapLayout::takeAt(int index)
{
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int WrapLayout::heightForWidth(int width) const
{
    // The zero height does no harm, as arrange() uses only the position and width of the rect.
    return arrange(QRect(0, 0, width, 0), false);
}

int WrapLayout::rowCount(int width) const
{
    int rows = 0;
    arrange(QRect(0, 0, width, 0), false, &rows);
    return rows;
}

QSize WrapLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize WrapLayout::sizeHint() const
{
    // On one row when there is room for it.
    int width = 0;
    int height = 0;
    for (const QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        width += (width > 0 ? spacing() : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrapLayout::arrange(const QRect &rect, bool apply, int *rows) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    int rowsUsed = 0;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // Counts the first row only when a non-empty item turns up, so a layout of hidden items
        // has no rows and only its margins as height.
        if (rowsUsed == 0) {
            // QRect::right() is x + width - 1, hence the + 1: in a width of 100 with spacing 6,
            // two items of 47 end exactly at 100 and share a row.
            rowsUsed = 1;
        } else if (x > area.x() && x + hint.width() > area.right() + 1) {
            // Wraps only after the row's first item: an item wider than the row keeps a row of its own.
            x = area.x();
            y += rowHeight + _runSpacing;
            rowHeight = 0;
            ++rowsUsed;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), QSize(std::min(hint.width(), area.width()), hint.height())));
        x += hint.width() + spacing();
        rowHeight = std::max(rowHeight, hint.height());
    }
    if (rows)
        *rows = rowsUsed;
    const QMargins m = contentsMargins();
    // y already includes the top margin, so only the bottom one is added. Two rows of 20 with a
    // run spacing of 4 and no margins give 44.
    return rowsUsed == 0 ? m.top() + m.bottom() : y + rowHeight - rect.y() + m.bottom();
}

} // namespace vorn::app::kit
