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
#include <QSize>

#include <functional>

class QPainter;

namespace vorn::app::kit {

void renderPicture(QImage &picture, QSize size, qreal devicePixelRatio, const std::function<void(QPainter &)> &draw);

} // namespace vorn::app::kit
