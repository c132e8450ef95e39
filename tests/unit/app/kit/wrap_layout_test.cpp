// The wrapping row: items keep their widths and go onto a new row when the
// width runs out; the height follows the width.
#include "app/kit/wrap_layout.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

QWidget *box(int width, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setFixedSize(width, 20);
    return widget;
}

TEST(WrapLayout, WrapsWhenTheWidthRunsOut)
{
    QWidget row;
    auto *layout = new WrapLayout(&row, 6, 4);
    QWidget *a = box(60, &row);
    QWidget *b = box(40, &row);
    QWidget *c = box(90, &row);
    layout->addWidget(a);
    layout->addWidget(b);
    layout->addWidget(c);

    struct Case {
        int width, rows, height;
    };
    for (const Case &k :
         {Case{300, 1, 20}, Case{202, 1, 20}, Case{201, 2, 44}, Case{106, 2, 44}, Case{105, 3, 68}, Case{30, 3, 68}}) {
        EXPECT_EQ(layout->rowCount(k.width), k.rows) << k.width;
        EXPECT_EQ(layout->heightForWidth(k.width), k.height) << k.width;
    }
    layout->setGeometry(QRect(0, 0, 150, 44));
    EXPECT_EQ(a->geometry(), QRect(0, 0, 60, 20));
    EXPECT_EQ(b->geometry(), QRect(66, 0, 40, 20));
    EXPECT_EQ(c->geometry(), QRect(0, 24, 90, 20));

    // A hidden item takes no place.
    b->hide();
    EXPECT_EQ(layout->rowCount(160), 1);
    EXPECT_EQ(layout->sizeHint(), QSize(156, 20));
}

} // namespace
} // namespace vorn::app::kit
