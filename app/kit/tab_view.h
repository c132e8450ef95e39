// Tabs that stay alive: a stack of pages that shows one at a time above a
// bottom bar of items (an icon above a label). Every page is built once and
// keeps its state (a scroll position, a sheet's position, a field's text) while
// another one is shown; a page that is not shown is hidden, so its animations
// stop until it comes back.
//
//   auto *tabs = new kit::TabView;
//   tabs->addTab(homeTab, "shield", localText(AppText::tabConnect));
//   tabs->addTab(settingsTab, "settings", localText(AppText::tabSettings));
//   connect(tabs, &kit::TabView::tabTapped, this, [](int index) { ... });
//
// A tap on an item shows its page and emits tabTapped (also for the page that is
// already shown). The bar is kBarHeight high plus the window's bottom inset,
// painted in the bar colour with a hairline divider on top; the item of the page
// shown is drawn in the secondary colour, the others in the muted text colour.
// Items are kit buttons: Tab reaches them, Space and Return select.
#pragma once

#include "app/kit/controls.h"

#include <QStackedWidget>
#include <QWidget>

#include <string>
#include <vector>

namespace vorn::app::kit {

class TabBarItem : public Button {
    Q_OBJECT
public:
    TabBarItem(std::string icon, const Text &label, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    // The colour its icon and label are drawn in now.
    QColor itemColor() const;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::string _icon;
    bool _selected = false;
};

class TabView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 50;

    explicit TabView(QWidget *parent = nullptr);

    // Adds a page (taken over) with its item; gives its index.
    int addTab(QWidget *page, std::string icon, const Text &label);
    int count() const { return _pages->count(); }
    QWidget *page(int index) const { return _pages->widget(index); }
    TabBarItem *item(int index) const { return _items.at(static_cast<size_t>(index)); }
    QWidget *bar() const { return _bar; }

    int currentIndex() const { return _pages->currentIndex(); }
    void setCurrentIndex(int index);

signals:
    void tabTapped(int index);
    void currentChanged(int index);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void applyInsets();

    QStackedWidget *_pages;
    QWidget *_bar;
    std::vector<TabBarItem *> _items;
};

} // namespace vorn::app::kit
