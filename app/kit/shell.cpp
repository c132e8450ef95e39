/*
 * Stacks the layers of a window, each filling the whole shell, and keeps the notices on top.
 * Resizes and inset changes both run layoutLayers, while a theme change renews the palette and
 * repaints. The free functions walk up the parents to find the shell, so a widget inside it can
 * ask for insets and size without holding a pointer.
 */
#include "app/kit/shell.h"

#include "app/kit/navigator.h"
#include "app/kit/notice_overlay.h"
#include "app/kit/notices.h"
#include "app/kit/picture.h"
#include "app/kit/theme.h"

#include <QChildEvent>
#include <QPaintEvent>
#include <QPainter>

namespace vorn::app::kit {

WindowShell::WindowShell(QWidget *parent) : QWidget(parent)
{
    setFont([] {
        QFont font;
        font.setFamilies(AppTheme::fontFamilies());
        font.setPixelSize(14);
        return font;
    }());
    _navigator = new Navigator(this);
    _notices = new NoticeOverlay(this);
    connect(&ThemeState::instance(), &ThemeState::colorsChanged, this, &WindowShell::applyColors);
    applyColors();
    layoutLayers();
}

void WindowShell::setInsets(QMargins insets)
{
    if (insets == _insets)
        return;
    _insets = insets;
    layoutLayers();
    emit insetsChanged();
}

void WindowShell::addLayer(QWidget *layer)
{
    layer->setParent(this);
    layer->setGeometry(rect());
    layer->show();
    layer->raise();
    // The new layer was just raised above everything, so the notices have to go up again after it.
    _notices->raise();
}

void WindowShell::applyColors()
{
    setPalette(AppTheme::paletteFor(colors()));
    update();
}

void WindowShell::layoutLayers()
{
    // Any direct child widget is treated as a full-size layer, even one that did not come through
    // addLayer.
    for (QObject *child : children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (widget && widget != _notices)
            widget->setGeometry(rect());
    }
    _notices->relayout();
    _notices->raise();
}

void WindowShell::resizeEvent(QResizeEvent *)
{
    layoutLayers();
}

void WindowShell::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    paintByRects(painter, event->region(), [&](const QRect &area) { painter.fillRect(area, colors().background); });
}

void WindowShell::childEvent(QChildEvent *event)
{
    QWidget::childEvent(event);
    // Keeps the notices above anything added later.
    if (event->type() == QEvent::ChildAdded && _notices && event->child() != _notices)
        _notices->raise();
}

WindowShell *shellOf(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *shell = qobject_cast<const WindowShell *>(w))
            return const_cast<WindowShell *>(shell);
    }
    return nullptr;
}

QMargins insetsOf(const QWidget *widget)
{
    const WindowShell *shell = shellOf(widget);
    return shell ? shell->insets() : QMargins();
}

QSize windowSizeOf(const QWidget *widget)
{
    const WindowShell *shell = shellOf(widget);
    // Without a shell the widget itself is used, so it must not be null here; insetsOf accepts
    // null and returns empty margins.
    return shell ? shell->size() : widget->window()->size();
}

bool isMounted(const QWidget *widget)
{
    if (!widget)
        return false;
    if (!isNoticeContextMounted(widget))
        return false;
    return shellOf(widget) != nullptr;
}

void markUnmounted(QWidget *widget)
{
    setNoticeContextMounted(widget, false);
}

} // namespace vorn::app::kit
