// Modal bottom sheets and dialogs over the current page.
//
//   showModalBottomSheet<T>(context, content, options)
//       The content rises from the bottom over a dimmed barrier. It resolves with
//       the result given to closeModal(), or nothing when dismissed: a tap on the
//       barrier or a drag down of the sheet closes it unless `dismissible` is
//       false. Its height is the content's height, at most `maxHeightFraction` of
//       the window (9/16 unless told).
//   showDialog<T>(context, content, options)
//       The content centred over a barrier; a barrier tap closes it unless not
//       dismissible.
//   closeModal(widgetInside, result)
//       Closes the sheet or dialog that holds the widget with the result.
//
// The content is unmounted as soon as the modal closes; results that arrive
// later must be dropped (check a LifetimeGuard).
//
// A modal owns the keyboard and the pointer while it is the topmost one:
// - it covers the window, so nothing behind it takes clicks or the wheel;
// - on opening, the focus moves into it: to the content's focus proxy when it
//   has one, else to the content itself, unless the content already put it on
//   one of its widgets (the default action of an alert); keys that no focused
//   control takes (Return for a default action) reach the content on their way
//   up;
// - Tab and Shift+Tab cycle through the focusable widgets inside it only, and
//   a widget behind it that takes the focus in any other way gives it back;
// - Escape closes it when it is dismissible and does nothing otherwise; no key
//   goes past it to the page behind;
// - on closing, the focus goes back to where it was before it opened.
#pragma once

#include "app/kit/animation.h"
#include "platform/async/completer.h"

#include <QPointer>
#include <QWidget>

#include <any>
#include <memory>
#include <optional>

namespace vorn::app::kit {

struct ModalOptions {
    bool dismissible = true;
    double maxHeightFraction = 9.0 / 16.0;
};

class ModalLayer : public QWidget {
    Q_OBJECT
public:
    enum class Kind { sheet, dialog };
    ModalLayer(Kind kind, QWidget *content, ModalOptions options, QWidget *parent);

    Kind kind() const { return _kind; }
    QWidget *content() const { return _content; }
    QWidget *panel() const { return _panel; }
    bool isClosing() const { return _closing; }
    platform::Completer<std::any> result() const { return _result; }
    // Barrier opacity at its fullest (black).
    static constexpr double barrierOpacity = 0.54;

    void close(std::any result);
    // Where the panel lies now (rising or shown).
    QRect panelRect() const;

    // Moves the focus into the layer (openModal does this once it is shown).
    void takeFocus();
    // Whether this is the topmost open modal of its window.
    bool isTopmost() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void relayout();
    QSize panelSize() const;
    void onFocusChanged(QWidget *old, QWidget *now);
    // Where the focus goes when the layer takes it.
    QWidget *focusTarget() const;
    void giveFocusBack();

    Kind _kind;
    QPointer<QWidget> _content;
    QWidget *_panel = nullptr;
    ModalOptions _options;
    AnimationController _appear;
    platform::Completer<std::any> _result;
    bool _closing = false;
    double _dragOffset = 0;
    std::optional<QPointF> _dragStart;
    QPointer<QWidget> _focusBefore;
    QPointer<QWidget> _lastFocusInside;
};

// The topmost open modal of the window that holds the widget, or nullptr.
ModalLayer *topModalOf(const QWidget *widget);

// Opens a modal layer in the window of `context`; nothing happens (and the
// completer resolves with nothing) when the context is not mounted.
platform::Completer<std::any> openModal(QWidget *context, ModalLayer::Kind kind, QWidget *content,
                                        ModalOptions options);

template <typename T> QCoro::Task<std::optional<T>> awaitModal(platform::Completer<std::any> done)
{
    const std::any result = co_await done.future();
    if (const T *value = std::any_cast<T>(&result))
        co_return *value;
    co_return std::nullopt;
}

template <typename T>
QCoro::Task<std::optional<T>> showModalBottomSheet(QWidget *context, QWidget *content, ModalOptions options = {})
{
    return awaitModal<T>(openModal(context, ModalLayer::Kind::sheet, content, options));
}

template <typename T>
QCoro::Task<std::optional<T>> showDialog(QWidget *context, QWidget *content, ModalOptions options = {})
{
    return awaitModal<T>(openModal(context, ModalLayer::Kind::dialog, content, options));
}

// Closes the modal that holds the widget; false when there is none.
bool closeModal(QWidget *inside, std::any result = {});
// Closes every open modal of the widget's window without a result.
void closeAllModals(const QWidget *inside);
// The modal layer that holds the widget, or nullptr.
ModalLayer *modalOf(const QWidget *widget);

} // namespace vorn::app::kit
