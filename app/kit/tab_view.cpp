/*
 * Stacks pages above a bottom bar and keeps the two in step. The page stack alone holds the
 * current index: a tap or setCurrentIndex() changes only the stack, and its currentChanged signal
 * then updates the items' selection and is passed on. The bar takes its extra height from the
 * shell's bottom inset, which is looked up when the view is shown and again when the insets
 * change.
 */
#include "app/kit/tab_view.h"

#include "app/kit/icons.h"
#include "app/kit/shell.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace vorn::app::kit {

namespace {
constexpr int kIconSize = 24;
constexpr int kLabelSize = 11;

class TabBar : public QWidget {
public:
    explicit TabBar(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), roleColor(ColorRole::barBackground));
        painter.setPen(QPen(roleColor(ColorRole::divider), 1));
        // A pen of width 1 centred on y 0.5 fills the pixel row from 0 to 1 instead of straddling
        // the widget's edge.
        painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    }
};
} // namespace

TabBarItem::TabBarItem(std::string icon, const Text &label, QWidget *parent)
    : Button(label, parent), _icon(std::move(icon))
{
    QFont small = font();
    small.setPixelSize(kLabelSize);
    small.setWeight(QFont::Medium);
    setFont(small);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(TabView::kBarHeight);
}

void TabBarItem::setSelected(bool selected)
{
    // The stack's change handler calls this for each item, so the check limits repaints to items
    // whose state changes.
    if (selected == _selected)
        return;
    _selected = selected;
    update();
}

QColor TabBarItem::itemColor() const
{
    return roleColor(_selected ? ColorRole::secondary : ColorRole::textMuted);
}

std::vector<DrawnText> TabBarItem::drawnTexts() const
{
    // The label under the icon, the two centred together.
    const double top = (height() - kIconSize - 2 - fontMetrics().height()) / 2.0;
    return {
        drawnText(text(), font(), QRectF(0, top + kIconSize + 2, width(), fontMetrics().height()), Qt::AlignCenter)};
}

void TabBarItem::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = itemColor();
    // Must match the formula in drawnTexts(), which puts the label 2 pixels below this icon. With
    // a font height of 14 in a 50-pixel item, top is 5 and the label starts at 31.
    const double top = (height() - kIconSize - 2 - fontMetrics().height()) / 2.0;
    paintIcon(painter, QRectF((width() - kIconSize) / 2.0, top, kIconSize, kIconSize), _icon, color);
    painter.setPen(color);
    paintDrawnTexts(painter, *this);
    paintFocusRingIfFocused(painter, QRectF(rect()).adjusted(4, 2, -4, -2), 8);
}

TabView::TabView(QWidget *parent) : QWidget(parent), _pages(new QStackedWidget), _bar(new TabBar(this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_pages, 1);
    column->addWidget(_bar);
    auto *row = new QHBoxLayout(_bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _bar->setFixedHeight(kBarHeight);
    connect(_pages, &QStackedWidget::currentChanged, this, [this](int index) {
        for (size_t i = 0; i < _items.size(); ++i)
            _items[i]->setSelected(static_cast<int>(i) == index);
        emit currentChanged(index);
    });
}

int TabView::addTab(QWidget *page, std::string icon, const Text &label)
{
    const int index = _pages->addWidget(page);
    auto *item = new TabBarItem(std::move(icon), label);
    // The first page added becomes current inside addWidget(), before its item is in _items, so
    // the change handler cannot mark it; the state is set here instead.
    item->setSelected(index == _pages->currentIndex());
    static_cast<QHBoxLayout *>(_bar->layout())->addWidget(item, 1, Qt::AlignTop);
    // Pages and items are appended together, so an item's position here equals its page's index in
    // the stack; the change handler relies on that.
    _items.push_back(item);
    connect(item, &QAbstractButton::clicked, this, [this, index] {
        // The page changes first, so a slot of tabTapped already sees the new currentIndex().
        setCurrentIndex(index);
        emit tabTapped(index);
    });
    return index;
}

void TabView::setCurrentIndex(int index)
{
    _pages->setCurrentIndex(index);
}

void TabView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (WindowShell *shell = shellOf(this)) {
        // The view can be shown many times; the unique connection keeps applyInsets() from being
        // connected again each time. It works with a member function but not with a lambda.
        connect(shell, &WindowShell::insetsChanged, this, &TabView::applyInsets, Qt::UniqueConnection);
        applyInsets();
    }
}

void TabView::applyInsets()
{
    const WindowShell *shell = shellOf(this);
    const int bottom = shell ? shell->insets().bottom() : 0;
    _bar->setFixedHeight(kBarHeight + bottom);
    // The margin takes up the added height, so items stay clear of the inset: with a bottom inset
    // of 34 the bar is 84 high and the items keep the upper 50.
    _bar->layout()->setContentsMargins(0, 0, 0, bottom);
}

} // namespace vorn::app::kit
