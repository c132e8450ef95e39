/*
 * Turns a left press and release into tapped(), with _pressed carrying the press over to the
 * release.
 */
#include "app/kit/tap_area.h"

#include <QMouseEvent>

namespace vorn::app::kit {

TapArea::TapArea(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void TapArea::setTapEnabled(bool enabled)
{
    _enabled = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TapArea::mousePressEvent(QMouseEvent *event)
{
    _pressed = event->button() == Qt::LeftButton && contentsRect().contains(event->position().toPoint());
    // An accepted press makes this widget the mouse grabber, so the release arrives here even when
    // the pointer has left it.
    event->accept();
}

void TapArea::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tap =
        _pressed && event->button() == Qt::LeftButton && contentsRect().contains(event->position().toPoint());
    _pressed = false;
    event->accept();
    if (tap && _enabled)
        emit tapped();
}

} // namespace vorn::app::kit
