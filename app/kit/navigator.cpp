/*
 * Keeps pages as child widgets in a stack of routes, each pairing a page with the completer its
 * opener awaits. An operation changes the stack, usually starts a slide, and emits pagesChanged
 * last. A page taken off is unmounted and its result completed at once, but the widget waits in a
 * retired list, since it may still be on screen. When the slide completes, finishTransition
 * deletes the retired widgets and hides every page but the top one.
 */
#include "app/kit/navigator.h"

#include "app/kit/kit_timings.h"
#include "app/kit/modal.h"
#include "app/kit/shell.h"

#include <QResizeEvent>

namespace vorn::app {
kit::NavigatorKey rootNavigatorKey;
}

namespace vorn::app::kit {

Navigator::Navigator(QWidget *parent) : QWidget(parent) {}

Navigator::~Navigator()
{
    // Whoever still waits for a page's result gets nothing.
    for (Route &route : _routes)
        route.result.complete(std::any{});
}

void Navigator::mount(QWidget *page)
{
    page->setParent(this);
    // Every page paints the page background (the palette's window colour)
    // under its content: one that slides in covers the page beneath it.
    page->setAutoFillBackground(true);
    page->setGeometry(rect());
    page->show();
    page->raise();
}

// The stored route and the returned completer are copies that must share one result: retire
// completes the stored one while the caller awaits the other.
platform::Completer<std::any> Navigator::pushRoute(QWidget *page)
{
    QWidget *previous = currentPage();
    Route route{page, {}};
    _routes.push_back(route);
    mount(page);
    if (previous)
        runTransition(page, nullptr);
    emit pagesChanged();
    return route.result;
}

void Navigator::pushPage(QWidget *page)
{
    pushRoute(page);
}

QWidget *Navigator::currentPage() const
{
    return _routes.empty() ? nullptr : _routes.back().page.data();
}

// The page is unmounted before its result is completed, so a caller that resumes already finds it
// unmounted.
void Navigator::retire(Route route, std::any result)
{
    if (route.page) {
        markUnmounted(route.page);
        _retired.push_back(route.page);
    }
    route.result.complete(std::move(result));
}

bool Navigator::pop(std::any result)
{
    if (!canPop())
        return false;
    // The route leaves the stack before the slide starts, so the clean-up of an earlier slide
    // cannot show it as the top page. It is retired only after runTransition, so that clean-up
    // cannot delete it either.
    Route top = _routes.back();
    _routes.pop_back();
    if (QWidget *below = currentPage())
        below->show();
    runTransition(nullptr, top.page);
    retire(top, std::move(result));
    emit pagesChanged();
    return true;
}

bool Navigator::popPage(QWidget *page, std::any result)
{
    if (!page || !canPop())
        return false;
    if (currentPage() == page)
        return pop(std::move(result));
    for (auto it = _routes.begin(); it != _routes.end(); ++it) {
        if (it->page == page) {
            Route route = *it;
            _routes.erase(it);
            retire(route, std::move(result));
            // A page under the top one goes without a slide, so the clean-up is called directly.
            // If a slide is running, it returns early and the page is deleted when that slide
            // completes.
            finishTransition();
            emit pagesChanged();
            return true;
        }
    }
    return false;
}

void Navigator::replace(QWidget *page, std::any resultForOld)
{
    if (_routes.empty()) {
        pushRoute(page);
        return;
    }
    Route old = _routes.back();
    _routes.back() = Route{page, {}};
    mount(page);
    retire(old, std::move(resultForOld));
    runTransition(page, nullptr);
    emit pagesChanged();
}

void Navigator::replaceAll(QWidget *page)
{
    std::vector<Route> old;
    // The stack is empty while the modals close, so code that runs then sees no current page and
    // cannot pop.
    old.swap(_routes);
    // The sheets and dialogs over the pages go with them. The pages are
    // unmounted first, so that a flow that one of them hands back to finds
    // its page gone and changes nothing.
    for (Route &route : old) {
        if (route.page)
            markUnmounted(route.page);
    }
    closeAllModals(this);
    _routes.push_back(Route{page, {}});
    mount(page);
    for (Route &route : old)
        retire(route, std::any{});
    if (!old.empty())
        runTransition(page, nullptr);
    emit pagesChanged();
}

void Navigator::runTransition(QWidget *entering, QWidget *leaving)
{
    // A transition still running ends at once.
    if (_transition && _transition->isAnimating())
        _transition->setValue(1);
    _entering = entering;
    _leaving = leaving;
    _transition = std::make_unique<AnimationController>(kitTimings().pageTransition, this);
    // At width 400 and an eased value of 0.75, an entering page stands at x = 100 and a leaving
    // one at x = 300.
    connect(_transition.get(), &AnimationController::valueChanged, this, [this](double t) {
        const double eased = Curves::easeOutCubic.transform(t);
        const int w = width();
        if (_entering)
            _entering->move(static_cast<int>(std::lround((1 - eased) * w)), 0);
        if (_leaving)
            _leaving->move(static_cast<int>(std::lround(eased * w)), 0);
    });
    connect(_transition.get(), &AnimationController::statusChanged, this, [this](AnimationStatus status) {
        if (status == AnimationStatus::completed)
            finishTransition();
    });
    // mount() placed the page at x = 0; moving it out before the first tick keeps it from flashing
    // in place.
    if (_entering)
        _entering->move(width(), 0);
    _transition->forward(0.0);
}

void Navigator::finishTransition()
{
    if (_entering)
        _entering->move(0, 0);
    if (_transition && _transition->isAnimating())
        return;
    for (QPointer<QWidget> &page : _retired) {
        if (page)
            page->deleteLater();
    }
    _retired.clear();
    // Pages under the top one need not paint.
    for (size_t i = 0; i < _routes.size(); ++i) {
        if (_routes[i].page) {
            _routes[i].page->move(0, 0);
            _routes[i].page->setVisible(i + 1 == _routes.size());
        }
    }
}

void Navigator::resizeEvent(QResizeEvent *)
{
    for (Route &route : _routes) {
        if (route.page)
            route.page->setGeometry(rect());
    }
}

Navigator *navigatorOf(const QWidget *widget)
{
    // The search starts at the parent, so a navigator passed in finds the one around it, not
    // itself.
    for (const QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<const Navigator *>(w))
            return const_cast<Navigator *>(navigator);
    }
    return nullptr;
}

} // namespace vorn::app::kit
