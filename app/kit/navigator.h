// A stack of pages with results, as screens expect of a navigator:
//   push<T>(page)        shows the page over the current one (sliding in from the
//                        right) and resolves with the result it is popped with,
//                        or nothing (std::nullopt) when it goes without one;
//   pop(result)          closes the top page with a result (never the last page);
//   replace(page)        puts a page in the place of the top one;
//   replaceAll(page)     makes the page the only one (every other page goes and
//                        resolves with nothing, and every open sheet and dialog
//                        of the window closes without a result).
// Every page paints the page background under its content, so that a page
// sliding in covers the one beneath it. Removed pages are unmounted at once
// (their continuations stop) and deleted when their transition has ended.
// `rootNavigatorKey` points at the root navigator of the application window.
#pragma once

#include "app/kit/animation.h"
#include "platform/async/completer.h"

#include <QPointer>
#include <QWidget>

#include <any>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::app::kit {

class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    // Pushes without caring for the result.
    void pushPage(QWidget *page);
    template <typename T> QCoro::Task<std::optional<T>> push(QWidget *page)
    {
        platform::Completer<std::any> done = pushRoute(page);
        const std::any result = co_await done.future();
        if (const T *value = std::any_cast<T>(&result))
            co_return *value;
        co_return std::nullopt;
    }

    bool canPop() const { return _routes.size() > 1; }
    // Closes the top page with the result; false when it is the only page.
    bool pop(std::any result = {});
    // The given page closes itself (it need not be on top; a page not held does nothing).
    bool popPage(QWidget *page, std::any result = {});
    void replace(QWidget *page, std::any resultForOld = {});
    void replaceAll(QWidget *page);

    QWidget *currentPage() const;
    int depth() const { return static_cast<int>(_routes.size()); }
    bool isTransitioning() const { return _transition && _transition->isAnimating(); }

signals:
    void pagesChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Route {
        QPointer<QWidget> page;
        platform::Completer<std::any> result;
    };
    platform::Completer<std::any> pushRoute(QWidget *page);
    void mount(QWidget *page);
    // Slides `entering` in (or `leaving` out) and deletes the retired pages after.
    void runTransition(QWidget *entering, QWidget *leaving);
    void finishTransition();
    void retire(Route route, std::any result);

    std::vector<Route> _routes;
    std::vector<QPointer<QWidget>> _retired;
    std::unique_ptr<AnimationController> _transition;
    QPointer<QWidget> _entering;
    QPointer<QWidget> _leaving;
};

// A process-wide handle on a navigator (the root navigator of the window).
class NavigatorKey {
public:
    Navigator *currentNavigator() const { return _navigator.data(); }
    // The page shown by the navigator: the context for texts and notices that
    // come from outside any screen.
    QWidget *currentContext() const { return _navigator ? _navigator->currentPage() : nullptr; }
    void attach(Navigator *navigator) { _navigator = navigator; }

private:
    QPointer<Navigator> _navigator;
};

// The navigator that holds the widget (the nearest one above it), or nullptr.
Navigator *navigatorOf(const QWidget *widget);

} // namespace vorn::app::kit

namespace vorn::app {
// The root navigator of the application window, installed by VornVpnApp.
extern kit::NavigatorKey rootNavigatorKey;
} // namespace vorn::app
