// A row of widgets that wraps onto further rows when the width runs out (the
// tags of the node sheet). Items keep their size hints; rows are spaced by
// `spacing` and `runSpacing`; the layout's height follows its width.
#pragma once

#include <QLayout>
#include <QList>

namespace vorn::app::kit {

class WrapLayout : public QLayout {
    Q_OBJECT
public:
    explicit WrapLayout(QWidget *parent = nullptr, int spacing = 6, int runSpacing = 4);
    ~WrapLayout() override;

    int runSpacing() const { return _runSpacing; }
    // The rows the items take at the width (for tests and callers that size by rows).
    int rowCount(int width) const;

    void addItem(QLayoutItem *item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in the rect (when `apply`) and gives the height used and the rows.
    int arrange(const QRect &rect, bool apply, int *rows = nullptr) const;

    QList<QLayoutItem *> _items;
    int _runSpacing;
};

} // namespace vorn::app::kit
