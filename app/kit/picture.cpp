/*
 * Draws into images on a pool thread while the caller blocks, and splits painting over complex
 * regions into single rectangles.
 */
#include "app/kit/picture.h"

#include <QPainter>
#include <QSemaphore>
#include <QThreadPool>

namespace vorn::app::kit {

void renderPicture(QImage &image, QSize size, qreal devicePixelRatio, const std::function<void(QPainter &)> &draw)
{
    // The image is sized in device pixels: 10 x 10 at a ratio of 1.5 becomes 15 x 15.
    const QSize pixels = (QSizeF(size) * devicePixelRatio).toSize();
    if (image.size() != pixels || image.format() != QImage::Format_ARGB32_Premultiplied)
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    // An empty size gives a null image, on which a QPainter cannot begin.
    if (image.isNull())
        return;
    paintOnPool([&image, &draw] {
        QPainter painter(&image);
        draw(painter);
    });
}

void paintByRects(QPainter &painter, const QRegion &region, const std::function<void(const QRect &)> &paint)
{
    if (region.rectCount() <= 1) {
        paint(region.boundingRect());
        return;
    }
    for (const QRect &rect : region) {
        painter.save();
        painter.setClipRect(rect);
        paint(rect);
        painter.restore();
    }
}

void paintOnPool(const std::function<void()> &paint)
{
    QSemaphore done;
    // tryStart never queues, so the caller cannot end up waiting for a thread that is itself
    // blocked. Capturing by reference works because this function does not return before the
    // release.
    const bool started = QThreadPool::globalInstance()->tryStart([&] {
        paint();
        done.release();
    });
    if (started)
        done.acquire();
    else
        paint();
}

} // namespace vorn::app::kit
