/*
 * Builds the common shell of a pushed page inside a widget that the caller supplies, then returns
 * the back button and the card column for the caller to control and fill.
 */
#include "app/screens/pushed_page.h"

#include "app/kit/navigator.h"

#include <QScrollArea>

namespace vorn::app {

PushedPageFrame buildPushedPage(QWidget *page, const kit::Text &title, const QList<QWidget *> &actions)
{
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *back = new kit::LinkButton(QString(), kit::ColorRole::textPrimary, "arrow_back_ios_new");
    back->setObjectName(QStringLiteral("backButton"));
    // The navigator is looked up at the click, since a page may build its frame in its
    // constructor, before it has been pushed. Using the page as context drops the connection with
    // it.
    QObject::connect(back, &QAbstractButton::clicked, page, [page] {
        if (kit::Navigator *navigator = kit::navigatorOf(page))
            navigator->popPage(page);
    });
    column->addWidget(kit::desktopAppBar(kit::RoleColor{kit::ColorRole::background}, back, title, actions));

    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *body = new QWidget;
    body->setAutoFillBackground(false);
    // Laid out at the view's width: wrapped descriptions never widen it.
    body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *cards = new QVBoxLayout(body);
    cards->setContentsMargins(16, 8, 16, 24);
    cards->setSpacing(16);
    // QScrollArea needs the body's layout in place before setWidget(), so the column is created
    // first.
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    return {back, cards};
}

} // namespace vorn::app
