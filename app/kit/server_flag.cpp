/*
 * Turns a flag code into a small country flag and paints it, with a globe icon where there is no
 * picture. flagAssetFor lets only names of a fixed table become a resource path; the widget keeps
 * that path and asks flagPicture for a pixmap at each paint. The pixmaps sit in one cache shared
 * by all callers, so each combination of asset, size and pixel ratio is rendered once. showsGlobe
 * and paintEvent request the picture with the same arguments and therefore agree on the fallback.
 */
#include "app/kit/server_flag.h"

#include "app/kit/controls.h"
#include "app/kit/icons.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>

namespace vorn::app::kit {

// Must stay in ascending order, because flagAssetFor uses a binary search and could miss a name
// that is out of place. A name sorts before its longer forms: "es", "es_ct", "es_ga", "et". The
// header declares the same size, so adding a name changes the count in both places.
const std::array<std::string_view, 266> kFlagCodes = {
    "ac", "ad", "ae", "af", "ag", "ai", "al", "am", "ao", "aq", "ar",     "as",     "at",     "au",     "aw",
    "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "bj",     "bl",     "bm",     "bn",     "bo",
    "bq", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cc", "cd",     "cefta",  "cf",     "cg",     "ch",
    "ci", "ck", "cl", "cm", "cn", "co", "cp", "cr", "cu", "cv", "cw",     "cx",     "cy",     "cz",     "de",
    "dg", "dj", "dk", "dm", "do", "dz", "ea", "ec", "ee", "eg", "eh",     "er",     "es",     "es_ct",  "es_ga",
    "et", "eu", "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gb_eng", "gb_nir", "gb_sct", "gb_wls", "gd",
    "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn", "gp", "gq", "gr",     "gs",     "gt",     "gu",     "gw",
    "gy", "hk", "hm", "hn", "hr", "ht", "hu", "ic", "id", "ie", "il",     "im",     "in",     "io",     "iq",
    "ir", "is", "it", "je", "jm", "jo", "jp", "ke", "kg", "kh", "ki",     "km",     "kn",     "kp",     "kr",
    "kw", "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt",     "lu",     "lv",     "ly",     "ma",
    "mc", "md", "me", "mf", "mg", "mh", "mk", "ml", "mm", "mn", "mo",     "mp",     "mq",     "mr",     "ms",
    "mt", "mu", "mv", "mw", "mx", "my", "mz", "na", "nc", "ne", "nf",     "ng",     "ni",     "nl",     "no",
    "np", "nr", "nu", "nz", "om", "pa", "pe", "pf", "pg", "ph", "pk",     "pl",     "pm",     "pn",     "pr",
    "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa",     "sb",     "sc",     "sd",     "se",
    "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "ss",     "st",     "sv",     "sx",     "sy",
    "sz", "ta", "tc", "td", "tf", "tg", "th", "tj", "tk", "tl", "tm",     "tn",     "to",     "tr",     "tt",
    "tv", "tw", "tz", "ua", "ug", "um", "un", "us", "uy", "uz", "va",     "vc",     "ve",     "vg",     "vi",
    "vn", "vu", "wf", "ws", "xk", "xx", "ye", "yt", "za", "zm", "zw",
};

std::optional<QString> flagAssetFor(const QString &code)
{
    // " DE " becomes "de" and is found. A hyphen is not converted, so "es-ct" finds nothing while
    // "es_ct" does.
    const std::string key = code.trimmed().toLower().toStdString();
    if (key.empty() || !std::binary_search(kFlagCodes.begin(), kFlagCodes.end(), std::string_view(key)))
        return std::nullopt;
    return QStringLiteral(":/flags/4x3/%1.svg").arg(QString::fromStdString(key));
}

namespace {
// Applies to both sides, so the working image holds 16 times the pixels of the result.
constexpr int kSupersampling = 4;
} // namespace

QPixmap flagPicture(const QString &asset, QSize size, qreal devicePixelRatio)
{
    // Drawn pictures by asset, size and pixel ratio; a failed one is kept as a
    // null pixmap so that it is not tried again at every paint.
    static QHash<QString, QPixmap> cache;
    // The pixel ratio belongs to the key, so a window moved to a denser screen gets its own sharp
    // picture instead of a stretched one.
    const QString key =
        QStringLiteral("%1|%2x%3@%4").arg(asset).arg(size.width()).arg(size.height()).arg(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd())
        return *found;
    QPixmap picture;
    QSvgRenderer renderer(asset);
    if (renderer.isValid() && !size.isEmpty()) {
        // Drawn without anti-aliasing at four times the size and scaled down:
        // neighbouring shapes (the stripes of a flag) then meet without the
        // light seams that anti-aliased edges leave at a size as small as 24 × 16.
        const QSize pixels = size * devicePixelRatio;
        // At a ratio of 2, a 24 × 16 flag is 48 × 32 pixels and is drawn at 192 × 128.
        QImage image(pixels * kSupersampling, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The enclosing block ends the painter before the image is read for scaling.
            QPainter painter(&image);
            renderer.setAspectRatioMode(Qt::IgnoreAspectRatio);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(image.size())));
        }
        picture = QPixmap::fromImage(image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        // Makes the pixmap report its logical size again, 24 × 16 instead of 48 × 32 at a ratio of
        // 2.
        picture.setDevicePixelRatio(devicePixelRatio);
    }
    cache.insert(key, picture);
    return picture;
}

ServerFlag::ServerFlag(const QString &code, QWidget *parent, int width, int height)
    : QWidget(parent), _width(width), _height(height)
{
    setFixedSize(width, height);
    setCode(code);
}

void ServerFlag::setCode(const QString &code)
{
    _code = code;
    _asset = flagAssetFor(code);
    update();
}

bool ServerFlag::showsGlobe() const
{
    // May render the picture if it is not in the cache yet; a known code whose picture fails
    // counts as a globe too.
    return !_asset || flagPicture(*_asset, QSize(_width, _height), devicePixelRatioF()).isNull();
}

void ServerFlag::setOpacity(double opacity)
{
    _opacity = opacity;
    update();
}

void ServerFlag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before either branch, so the globe is dimmed like a flag.
    painter.setOpacity(_opacity);
    const QRectF box(0, 0, _width, _height);
    const QPixmap picture = _asset ? flagPicture(*_asset, QSize(_width, _height), devicePixelRatioF()) : QPixmap();
    if (picture.isNull()) {
        // Centred in the box: at 24 × 16 the globe starts at x = 12 - 8 = 4 and y = 0.
        const QRectF globe(box.center().x() - globeSize / 2.0, box.center().y() - globeSize / 2.0, globeSize,
                           globeSize);
        paintIcon(painter, globe, "public", roleColor(ColorRole::textMuted));
        return;
    }
    QPainterPath clip;
    clip.addRoundedRect(box, cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    // The source rectangle is in the pixmap's own pixels and the box in logical units, so a 48 ×
    // 32 picture lands exactly on a 24 × 16 box.
    painter.drawPixmap(box, picture, QRectF(picture.rect()));
}

} // namespace vorn::app::kit
