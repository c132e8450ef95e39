// The frame of a page pushed over the main screen: the desktop app bar (page
// background, back button, bold title, trailing actions) above a scrolling
// column of cards laid out at the page's width.
//
//   const PushedPageFrame frame = buildPushedPage(this, localText(AppText::x), {saveButton});
//   frame.cards->addWidget(new kit::Card);
//
// The back button closes the page without a result (a disabled one does nothing).
#pragma once

#include "app/kit/controls.h"
#include "app/l10n_ext.h"

#include <QList>
#include <QVBoxLayout>
#include <QWidget>

namespace vorn::app {

struct PushedPageFrame {
    kit::LinkButton *back;
    QVBoxLayout *cards;
};

PushedPageFrame buildPushedPage(QWidget *page, const kit::Text &title, const QList<QWidget *> &actions = {});

} // namespace vorn::app
