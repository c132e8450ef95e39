// Pictures that a widget draws once and then copies: renderPicture() clears the
// picture to transparent at the given size and pixel ratio (keeping its memory
// when the size is the same as before, so that a picture drawn at every frame
// costs no allocation) and draws into it.
//
// Why a picture is drawn on a thread of Qt's global pool: Qt's raster engine
// splits every large fill (a smoothed shape, a gradient) into parts that it
// hands to that pool and waits for; for an animation repainted at every frame
// the hand-overs cost far more than the drawing. A fill made from a thread of
// the pool itself is drawn in one piece, so the picture is drawn there (the
// caller waits for it) and then copied onto the widget untransformed, which
// needs no hand-over at all. When the pool has no thread to spare, the picture
// is drawn on the calling thread.
#pragma once

#include <QImage>
#include <QRegion>
#include <QSize>

#include <functional>

class QPainter;

namespace vorn::app::kit {

void renderPicture(QImage &picture, QSize size, qreal devicePixelRatio, const std::function<void(QPainter &)> &draw);

// Paints the parts of a widget's paint region one rectangle at a time, each
// with that rectangle as the clip: the raster engine then fills each part
// directly. Over a region of many rectangles (the thin bands an animation
// repaints) it would otherwise split every fill into tasks for Qt's thread
// pool and wait for them, which costs far more than the drawing.
void paintByRects(QPainter &painter, const QRegion &region, const std::function<void(const QRect &)> &paint);

// Runs `paint` (drawing into a picture) on a thread of Qt's global pool and
// waits for it, or on the calling thread when the pool has none to spare.
void paintOnPool(const std::function<void()> &paint);

} // namespace vorn::app::kit
