/*
 * Shows sheets and dialogs as child layers of the shell, each with a barrier, a panel around the
 * content and one animation. openModal() builds the layer, adds it to the shell, moves the focus
 * in and returns the completer to wait on. A barrier press, Escape, a drag and closeModal() all
 * end in close(), which takes effect once, completes the result without waiting for the animation
 * and leaves the layer to delete itself when that has run back. Which modal is on top is read from
 * the order of the shell's children, passing over closing ones.
 */
#include "app/kit/modal.h"

#include "app/kit/kit_timings.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vorn::app::kit {

namespace {
constexpr int kSheetRadius = 16;
constexpr int kDialogRadius = 16;
constexpr int kDialogSideMargin = 40;
constexpr int kDialogMaxWidth = 420;
// A drag released past this share of the sheet's height closes it.
constexpr double kDragCloseShare = 0.3;

class Panel : public QWidget {
public:
    Panel(ModalLayer::Kind kind, QWidget *parent) : QWidget(parent), _kind(kind) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = rect();
        // The sheet's shape reaches 16 px below the widget, so its lower rounded corners are
        // clipped away.
        if (_kind == ModalLayer::Kind::sheet) {
            // Rounded top corners only.
            path.addRoundedRect(r.adjusted(0, 0, 0, kSheetRadius), kSheetRadius, kSheetRadius);
        } else {
            path.addRoundedRect(r, kDialogRadius, kDialogRadius);
        }
        painter.fillPath(path, colors().surface);
        if (_kind == ModalLayer::Kind::sheet) {
            // The grabber.
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors().divider);
            painter.drawRoundedRect(QRectF(r.center().x() - 20, 8, 40, 4), 2, 2);
        }
    }

private:
    ModalLayer::Kind _kind;
};
} // namespace

ModalLayer::ModalLayer(Kind kind, QWidget *content, ModalOptions options, QWidget *parent)
    : QWidget(parent), _kind(kind), _content(content), _options(options),
      _appear(kind == Kind::sheet ? kitTimings().sheetTransition : kitTimings().dialogTransition, this)
{
    setAttribute(Qt::WA_NoSystemBackground);
    _panel = new Panel(kind, this);
    auto *layout = new QVBoxLayout(_panel);
    // The 20 px above a sheet's content leave room for the grabber, which Panel paints from y = 8
    // to 12.
    layout->setContentsMargins(0, kind == Kind::sheet ? 20 : 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    _panel->installEventFilter(this);
    connect(&_appear, &AnimationController::valueChanged, this, [this] {
        relayout();
        update();
    });
    // The layer lives on after close() until the animation has run back; the _closing test keeps a
    // dismissed status at any other time from deleting it.
    connect(&_appear, &AnimationController::statusChanged, this, [this](AnimationStatus status) {
        if (status == AnimationStatus::dismissed && _closing)
            deleteLater();
    });
    _appear.forward(0.0);
    connect(qApp, &QApplication::focusChanged, this, &ModalLayer::onFocusChanged);
}

bool ModalLayer::isTopmost() const
{
    return !_closing && topModalOf(this) == this;
}

// Prefers the widget inside that last had the focus, if it can still take it, then the content's
// focus proxy, then the content. The bare panel stands in once the content is destroyed.
QWidget *ModalLayer::focusTarget() const
{
    if (_lastFocusInside && _lastFocusInside->isVisible() && _lastFocusInside->isEnabled())
        return _lastFocusInside;
    if (!_content)
        return _panel;
    if (QWidget *proxy = _content->focusProxy())
        return proxy;
    return _content;
}

void ModalLayer::takeFocus()
{
    // Only a widget outside this layer but in the same window is remembered for giveFocusBack().
    // Focus that is already in the panel stays put, so content that focused its own default
    // control keeps it.
    QWidget *focused = QApplication::focusWidget();
    if (focused && !isAncestorOf(focused) && focused->window() == window())
        _focusBefore = focused;
    if (focused && _panel->isAncestorOf(focused))
        return;
    if (QWidget *target = focusTarget())
        target->setFocus(Qt::OtherFocusReason);
}

// Hears every focus change of the application. With stacked modals only the topmost pulls the
// focus back, so they do not fight over it. The setFocus() call re-enters this slot with a widget
// inside the layer, which takes the early return and ends the exchange.
void ModalLayer::onFocusChanged(QWidget *, QWidget *now)
{
    if (!now || _closing)
        return;
    if (isAncestorOf(now)) {
        _lastFocusInside = now;
        return;
    }
    // Something behind took the focus while this modal is on top: take it back.
    if (now->window() == window() && isTopmost()) {
        if (QWidget *target = focusTarget())
            target->setFocus(Qt::OtherFocusReason);
    }
}

void ModalLayer::giveFocusBack()
{
    QWidget *focused = QApplication::focusWidget();
    const bool focusInside = focused && isAncestorOf(focused);
    // close() has already set _closing, so this finds the topmost modal still open, or null.
    ModalLayer *below = topModalOf(this);
    QWidget *back = _focusBefore.data();
    // The remembered widget must belong to that modal, or to no modal when none is left; otherwise
    // the focus would land behind an open layer.
    if (back && (!isMounted(back) || !back->isVisible() || modalOf(back) != below))
        back = nullptr;
    if (!back && below)
        back = below->focusTarget();
    if (back)
        back->setFocus(Qt::OtherFocusReason);
    else if (focusInside)
        focused->clearFocus();
}

bool ModalLayer::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab go round the focusable widgets of the panel only.
    QWidget *start = QApplication::focusWidget();
    // With the focus outside the panel, the walk starts at the panel. The focus chain is a ring,
    // so meeting the start again means nothing else qualifies.
    if (!start || !_panel->isAncestorOf(start))
        start = _panel;
    QWidget *w = start;
    for (;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == start)
            break;
        if (_panel->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // True even when no widget was found: the key counts as handled and the focus stays, instead
    // of moving on to the page.
    return true;
}

void ModalLayer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && _options.dismissible && !_closing)
        close({});
    // Nothing goes on to the page behind.
    event->accept();
}

QSize ModalLayer::panelSize() const
{
    if (_kind == Kind::sheet) {
        const int w = width();
        const int wanted =
            _panel->layout()->hasHeightForWidth() ? _panel->layout()->heightForWidth(w) : _panel->sizeHint().height();
        // With the default 9/16, a sheet in a layer 800 px high gets at most 450 px.
        const int limit = static_cast<int>(std::floor(height() * _options.maxHeightFraction));
        return QSize(w, std::min(wanted, limit));
    }
    // The side margins win over the 280 px minimum: a hint of 350 gives 320 in a layer 400 px
    // wide, and a layer 300 px wide leaves 220.
    const int w =
        std::min({kDialogMaxWidth, width() - 2 * kDialogSideMargin, std::max(_panel->sizeHint().width(), 280)});
    const int wanted =
        _panel->layout()->hasHeightForWidth() ? _panel->layout()->heightForWidth(w) : _panel->sizeHint().height();
    return QSize(w, std::min(wanted, height() - 48));
}

QRect ModalLayer::panelRect() const
{
    const QSize size = panelSize();
    if (_kind == Kind::sheet) {
        // At 0 the sheet's top is at the layer's bottom edge, at 1 the whole sheet is in view. In
        // a layer 800 px high, a 400 px sheet rises from y = 800 to 400, and a drag of 50 px puts
        // it at 450.
        const double shown = Curves::easeOutCubic.transform(_appear.value());
        const int y = static_cast<int>(std::lround(height() - size.height() * shown + _dragOffset));
        return QRect(QPoint(0, y), size);
    }
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void ModalLayer::relayout()
{
    _panel->setGeometry(panelRect());
}

void ModalLayer::resizeEvent(QResizeEvent *)
{
    relayout();
}

void ModalLayer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QColor barrier(Qt::black);
    barrier.setAlphaF(barrierOpacity * _appear.value());
    painter.fillRect(rect(), barrier);
}

void ModalLayer::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's widgets ignore also travel up to here, so the position has to tell
    // them from presses on the barrier.
    if (!_panel->geometry().contains(event->position().toPoint()) && _options.dismissible && !_closing)
        close({});
    event->accept();
}

bool ModalLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != _panel || _kind != Kind::sheet || !_options.dismissible || _closing)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Global coordinates, because the panel moves with the drag and local ones would shift
        // under the pointer.
        _dragStart = static_cast<QMouseEvent *>(event)->globalPosition();
        return true;
    case QEvent::MouseMove:
        if (_dragStart) {
            const double dy = static_cast<QMouseEvent *>(event)->globalPosition().y() - _dragStart->y();
            // An upward pull counts as zero, so the sheet cannot rise above its resting place.
            _dragOffset = std::max(0.0, dy);
            relayout();
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (_dragStart) {
            _dragStart.reset();
            // A 400 px sheet closes when released more than 120 px down. The offset is then kept,
            // so it slides out from where it was let go; otherwise it snaps back.
            if (_dragOffset > _panel->height() * kDragCloseShare) {
                close({});
            } else {
                _dragOffset = 0;
                relayout();
            }
            return true;
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::close(std::any result)
{
    if (_closing)
        return;
    // Set before the focus moves: giveFocusBack() must not find this layer as the topmost, and
    // onFocusChanged() must not pull the focus back in.
    _closing = true;
    if (_content)
        markUnmounted(_content);
    // The layer stays visible while it fades, but clicks already reach what lies behind it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    giveFocusBack();
    _appear.reverse();
    // Completed last, so whoever waits on the result finds the layer closing and the focus already
    // handed on.
    _result.complete(std::move(result));
}

// Takes over the content in either case: without a mounted context and its shell, the content is
// deleted and the returned completer is already resolved with an empty value, so the caller's wait
// ends.
platform::Completer<std::any> openModal(QWidget *context, ModalLayer::Kind kind, QWidget *content, ModalOptions options)
{
    WindowShell *shell = isMounted(context) ? shellOf(context) : nullptr;
    if (!shell) {
        delete content;
        platform::Completer<std::any> none;
        none.complete(std::any{});
        return none;
    }
    auto *layer = new ModalLayer(kind, content, options, shell);
    shell->addLayer(layer);
    layer->takeFocus();
    return layer->result();
}

// The search starts at the widget itself, so a layer passed in finds itself.
ModalLayer *modalOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *layer = qobject_cast<const ModalLayer *>(w))
            return const_cast<ModalLayer *>(layer);
    }
    return nullptr;
}

ModalLayer *topModalOf(const QWidget *widget)
{
    const WindowShell *shell = widget ? shellOf(widget) : nullptr;
    if (!shell)
        return nullptr;
    const QObjectList &children = shell->children();
    // Later children are stacked above earlier ones, so walking from the end meets the topmost
    // layer first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        auto *layer = qobject_cast<ModalLayer *>(*it);
        if (layer && !layer->isClosing())
            return layer;
    }
    return nullptr;
}

bool closeModal(QWidget *inside, std::any result)
{
    ModalLayer *layer = modalOf(inside);
    // A layer that is already closing keeps its first result; this one is dropped and the caller
    // gets false.
    if (!layer || layer->isClosing())
        return false;
    layer->close(std::move(result));
    return true;
}

void closeAllModals(const QWidget *inside)
{
    const WindowShell *shell = inside ? shellOf(inside) : nullptr;
    if (!shell)
        return;
    // Topmost first, as the user would close them.
    const QList<ModalLayer *> layers = shell->findChildren<ModalLayer *>(Qt::FindDirectChildrenOnly);
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (!(*it)->isClosing())
            (*it)->close(std::any{});
    }
}

} // namespace vorn::app::kit
