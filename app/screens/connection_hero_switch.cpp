#include "app/screens/connection_hero_switch.h"

#include "app/app_timings.h"
#include "app/desktop_tray.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/picture.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorn::app {

using namespace std::chrono_literals;
using kit::AnimationController;
using kit::AnimationStatus;
namespace Curves = kit::Curves;

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kPulseScale = 0.045;
constexpr int kStatusGap = 4;
// The status text's own line (15 px), within the 36 that the box keeps under
// the orbit square.
constexpr int kStatusLine = 22;
constexpr double kBoxBelow = 36;
constexpr double kOrbitFactor = 1.55;
// The smallest dial a very short space shrinks it to.
constexpr double kMinFittedDial = 24;

// How far the largest blob layer reaches past the orbit square on each side,
// as a part of the square's side.
double blobOverhang()
{
    return (orbitLayerSpecs()[0].sizeFactor - 1) / 2;
}

// The height that an orbit square of side e needs: the largest blob above
// it, and below it the status line or the blob, whichever reaches lower.
double neededHeight(double e)
{
    return blobOverhang() * e + std::max(e + kStatusGap + kStatusLine, (1 + blobOverhang()) * e);
}
} // namespace

// ---- Pure parts

HeroSwitchGeometry heroSwitchGeometry(double availableWidth, double availableHeight, double bandAbove)
{
    const double given = availableHeight - bandAbove;
    const double s = std::min(availableWidth, given);
    const double formula = std::clamp(s * 0.58, 128.0, 210.0);
    // The tallest dial whose blobs and status line fit the whole height (a
    // pixel kept for rounding to whole pixels).
    const double fitting = std::min((availableHeight - kStatusGap - kStatusLine - 1) / (1 + blobOverhang()),
                                    (availableHeight - 1) / (1 + 2 * blobOverhang())) /
                           kOrbitFactor;
    const bool formulaFits = neededHeight(kOrbitFactor * formula) + 1 <= availableHeight;
    const double d = formulaFits ? formula : std::max(kMinFittedDial, std::min(formula, fitting));
    const double e = kOrbitFactor * d;
    const double boxHeight = e + kBoxBelow;
    // The box centred in the space under the band; where that cuts a blob or
    // the status line, as far as needed into the band or up from the bottom
    // (the status line first).
    const double centred = bandAbove + (given - boxHeight) / 2;
    const double highest = std::ceil(blobOverhang() * e);
    const double lowest = std::floor(availableHeight - (neededHeight(e) - blobOverhang() * e));
    const double top = std::min(std::max(std::floor(centred), highest), lowest);
    return HeroSwitchGeometry{d, e, e, boxHeight, top};
}

int heroSwitchMinimumHeight(int bandAbove)
{
    return std::max(bandAbove, static_cast<int>(std::ceil(neededHeight(kOrbitFactor * kMinFittedDial) + 1)));
}

PowerDialLook powerDialLook(bool isConnected, bool enabled, const AppThemeColors &c)
{
    if (enabled && isConnected)
        return PowerDialLook{c.primary, c.secondary, c.surface, withOpacity(c.secondary, 0.28), 0.04, 0.18};
    if (enabled)
        return PowerDialLook{c.surface, c.divider, c.primary, withOpacity(c.textPrimary, 0.08), 0.03, 0.12};
    return PowerDialLook{withOpacity(c.textMuted, 0.22),
                         withOpacity(c.textMuted, 0.35),
                         c.textMuted,
                         withOpacity(c.textPrimary, 0.08),
                         0.03,
                         0.12};
}

PowerDialLook lerpDialLook(const PowerDialLook &a, const PowerDialLook &b, double t)
{
    return PowerDialLook{lerpColor(a.fill, b.fill, t),
                         lerpColor(a.ring, b.ring, t),
                         lerpColor(a.content, b.content, t),
                         lerpColor(a.shadow, b.shadow, t),
                         kit::lerpValue(a.shadowOffset, b.shadowOffset, t),
                         kit::lerpValue(a.shadowBlur, b.shadowBlur, t)};
}

QColor orbitLayerColor(int layer, bool isConnected, const AppThemeColors &c)
{
    if (isConnected)
        return withOpacity(c.secondary, 0.10 + 0.04 * layer);
    return withOpacity(c.textPrimary, 0.05 + 0.025 * layer);
}

const std::array<OrbitLayerSpec, 3> &orbitLayerSpecs()
{
    static const std::array<OrbitLayerSpec, 3> specs{{
        {28s, 5200ms, false, 1.18, 11},
        {17s, 3700ms, true, 0.98, 29},
        {11s, 6400ms, false, 0.78, 47},
    }};
    return specs;
}

uint64_t ShapeRandom::nextBits()
{
    _state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = _state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double ShapeRandom::nextDouble()
{
    // The top 53 bits as a fraction: exact in a double, always below 1.
    return static_cast<double>(nextBits() >> 11) * (1.0 / 9007199254740992.0);
}

namespace {
uint64_t mixSeed(int seed, int generation, uint64_t seedFactor, uint64_t generationFactor)
{
    // Unsigned arithmetic: defined wrap-around for any seed and generation.
    return static_cast<uint64_t>(static_cast<int64_t>(seed)) * seedFactor +
           static_cast<uint64_t>(static_cast<int64_t>(generation)) * generationFactor;
}
} // namespace

BlobValues sampleAngles(int seed, int generation)
{
    ShapeRandom random(mixSeed(seed, generation, 389, 73));
    BlobValues angles{};
    for (int k = 0; k < 9; ++k) {
        const double u = random.nextDouble();
        angles[k] = k / 9.0 * 2 * kPi - kPi / 2 + (u - 0.5) * 0.42;
    }
    return angles;
}

BlobValues sampleRadii(int seed, int generation)
{
    ShapeRandom random(mixSeed(seed, generation, 997, 131));
    BlobValues radii{};
    for (int k = 0; k < 9; ++k)
        radii[k] = 0.62 + 0.56 * random.nextDouble();
    return radii;
}

QPainterPath buildBlob(double w, const BlobValues &radii, const BlobValues &angles)
{
    const QPointF c(w / 2, w / 2);
    const double r = 0.42 * w;
    std::array<QPointF, 9> p;
    for (int k = 0; k < 9; ++k)
        p[k] = c + QPointF(std::cos(angles[k]), std::sin(angles[k])) * (r * radii[k]);
    auto at = [&p](int i) { return p[((i % 9) + 9) % 9]; };
    QPainterPath path(p[0]);
    for (int k = 0; k < 9; ++k) {
        const QPointF c1 = at(k) + (at(k + 1) - at(k - 1)) / 6.0;
        const QPointF c2 = at(k + 1) - (at(k + 2) - at(k)) / 6.0;
        path.cubicTo(c1, c2, at(k + 1));
    }
    path.closeSubpath();
    return path;
}

namespace {
// The cubic's point and derivative at t.
QPointF cubicAt(const std::array<QPointF, 4> &c, double t)
{
    const double u = 1 - t;
    return c[0] * (u * u * u) + c[1] * (3 * u * u * t) + c[2] * (3 * u * t * t) + c[3] * (t * t * t);
}
QPointF cubicSlope(const std::array<QPointF, 4> &c, double t)
{
    const double u = 1 - t;
    return (c[1] - c[0]) * (3 * u * u) + (c[2] - c[1]) * (6 * u * t) + (c[3] - c[2]) * (3 * t * t);
}
// The control points of the blob's nine cubic segments.
std::vector<std::array<QPointF, 4>> blobSegments(const QPainterPath &blob)
{
    std::vector<std::array<QPointF, 4>> segments;
    for (int i = 1; i + 2 < blob.elementCount(); i += 3) {
        if (blob.elementAt(i).type != QPainterPath::CurveToElement)
            continue;
        segments.push_back({QPointF(blob.elementAt(i - 1)), QPointF(blob.elementAt(i)), QPointF(blob.elementAt(i + 1)),
                            QPointF(blob.elementAt(i + 2))});
    }
    return segments;
}
} // namespace

double blobTurnLever(const QPainterPath &blob, QPointF centre)
{
    double lever = 0;
    for (const auto &segment : blobSegments(blob)) {
        for (int i = 0; i < 8; ++i) {
            const double t = i / 8.0;
            const QPointF slope = cubicSlope(segment, t);
            const double length = std::hypot(slope.x(), slope.y());
            if (length <= 0)
                continue;
            const QPointF r = cubicAt(segment, t) - centre;
            lever = std::max(lever, std::abs(QPointF::dotProduct(r, slope)) / length);
        }
    }
    return lever;
}

QImage renderDialShadow(QPointF centre, double radius, double blur, const QColor &color, QPoint *origin)
{
    const double outer = radius + blur;
    const double inner = std::max(0.0, radius - blur / 2);
    const int x0 = static_cast<int>(std::floor(centre.x() - outer));
    const int y0 = static_cast<int>(std::floor(centre.y() - outer));
    const int x1 = static_cast<int>(std::ceil(centre.x() + outer));
    const int y1 = static_cast<int>(std::ceil(centre.y() + outer));
    *origin = QPoint(x0, y0);
    QImage image(std::max(1, x1 - x0), std::max(1, y1 - y0), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The colour at each of the 256 alpha steps, premultiplied.
    std::array<QRgb, 256> shades{};
    const double alpha = color.alphaF();
    for (int a = 0; a < 256; ++a)
        shades[a] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), a));
    const QRgb full = shades[static_cast<int>(std::lround(255 * alpha))];
    const double innerSquared = inner * inner;
    const double outerSquared = outer * outer;
    const double fade = outer - inner;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const double dy = y0 + y + 0.5 - centre.y();
        const double dySquared = dy * dy;
        if (dySquared >= outerSquared)
            continue;
        // Only the columns inside the outer circle; inside the inner one the
        // colour is the same everywhere.
        const double reach = std::sqrt(outerSquared - dySquared);
        const int from = std::max(0, static_cast<int>(std::floor(centre.x() - reach - x0)));
        const int to = std::min(image.width(), static_cast<int>(std::ceil(centre.x() + reach - x0)));
        for (int x = from; x < to; ++x) {
            const double dx = x0 + x + 0.5 - centre.x();
            const double squared = dx * dx + dySquared;
            if (squared >= outerSquared)
                continue;
            if (squared <= innerSquared) {
                line[x] = full;
                continue;
            }
            const double share = (outer - std::sqrt(squared)) / fade;
            line[x] = shades[static_cast<int>(std::lround(255 * alpha * share))];
        }
    }
    return image;
}

// ---- PowerDial

PowerDial::PowerDial(QWidget *parent)
    : kit::Button(QString(), parent), _look(powerDialLook(false, false, kit::colors()), appTimings().dialChange,
                                            Curves::easeOutCubic, lerpDialLook, this),
      _spin(900ms, this)
{
    connect(&_look.controller(), &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    // A turn of the spinner repaints the spinner only.
    connect(&_spin, &AnimationController::valueChanged, this,
            [this] { update(spinnerRect().toAlignedRect().adjusted(-2, -2, 2, 2)); });
    // The palette's blend moves the look's target with it.
    connect(&kit::ThemeState::instance(), &kit::ThemeState::colorsChanged, this, [this] { refreshLook(false); });
    setState(false, false, false);
    kit::onLanguageChange(this, [this] { applyLabel(); });
}

void PowerDial::setState(bool isConnected, bool isBusy, bool canToggle)
{
    const bool changed = isConnected != _isConnected || isBusy != _isBusy || canToggle != _canToggle;
    _isConnected = isConnected;
    _isBusy = isBusy;
    _canToggle = canToggle;
    // A busy dial stays enabled (its taps are ignored by the body) so that it
    // keeps the focus: a disabled one would hand it on to the next control.
    setEnabled(canToggle || isBusy);
    applyLabel();
    if (isBusy && !_spin.isAnimating())
        _spin.repeat();
    else if (!isBusy)
        _spin.stop();
    refreshLook(changed);
    update();
}

void PowerDial::applyLabel()
{
    const QString label = appL10n().text(_isConnected ? AppText::actionDisconnect : AppText::actionConnect);
    QAbstractButton::setText(label);
    setAccessibleName(label);
}

void PowerDial::refreshLook(bool animate)
{
    const PowerDialLook target = powerDialLook(_isConnected, _canToggle && !_isBusy, kit::colors());
    if (animate)
        _look.setTarget(target);
    else if (!_look.controller().isAnimating())
        _look.jumpTo(target);
    else
        _look.setTarget(target);
}

void PowerDial::setDiameter(double diameter)
{
    _diameter = diameter;
    update();
}

void PowerDial::setScale(double scale)
{
    if (scale == _scale)
        return;
    _scale = scale;
    update();
}

QRectF PowerDial::dialRect() const
{
    const double d = _diameter * _scale;
    return QRectF(width() / 2.0 - d / 2, height() / 2.0 - d / 2, d, d);
}

QRectF PowerDial::spinnerRect() const
{
    const double r = 0.12 * _diameter * _scale;
    return QRectF(width() / 2.0 - r, height() / 2.0 - r, 2 * r, 2 * r);
}

void PowerDial::paintEvent(QPaintEvent *event)
{
    const PowerDialLook look = _look.value();
    const QPointF centre(width() / 2.0, height() / 2.0);
    const FaceKey key{look, _diameter, _scale, size(), _isBusy, showsFocusRing()};
    if (_faceKey != key) {
        // Shadow, disc, ring and icon: drawn again only when one of them changes.
        kit::renderPicture(_face, size(), devicePixelRatioF(), [&](QPainter &painter) {
            // The shadow, scaled with the dial.
            const double d = _diameter * _scale;
            QPoint origin;
            const QImage shadow = renderDialShadow(centre + QPointF(0, look.shadowOffset * d), d / 2,
                                                   look.shadowBlur * d, look.shadow, &origin);
            painter.drawImage(origin, shadow);
            // The rest at the dial's own size, scaled as a whole by the pulse.
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(centre);
            painter.scale(_scale, _scale);
            painter.translate(-centre);
            const double ring = 0.028 * _diameter;
            painter.setBrush(look.fill);
            painter.setPen(QPen(look.ring, ring));
            painter.drawEllipse(centre, _diameter / 2 - ring / 2, _diameter / 2 - ring / 2);
            if (!_isBusy) {
                const double size = 0.34 * _diameter;
                kit::paintIcon(painter, QRectF(centre.x() - size / 2, centre.y() - size / 2, size, size),
                               "power_settings_new", look.content);
            }
            paintFocusRingIfFocused(
                painter, QRectF(centre.x() - _diameter / 2, centre.y() - _diameter / 2, _diameter, _diameter),
                _diameter / 2);
        });
        _faceKey = key;
    }
    QPainter painter(this);
    kit::paintByRects(painter, event->region(), [&](const QRect &area) {
        painter.drawImage(
            area, _face,
            QRectF(QPointF(area.topLeft()) * _face.devicePixelRatio(), QSizeF(area.size()) * _face.devicePixelRatio()));
        if (_isBusy && area.intersects(spinnerRect().toAlignedRect().adjusted(-2, -2, 2, 2))) {
            painter.setRenderHint(QPainter::Antialiasing);
            kit::paintSpinner(painter, spinnerRect(), look.content, _spin.value());
        }
    });
}

// ---- OrbitLayer

OrbitLayer::OrbitLayer(const OrbitLayerSpec &spec, int index, QWidget *parent)
    : QWidget(parent), _spec(spec), _index(index), _orbitController(spec.rotationPeriod, this),
      _morphController(spec.morphPeriod, this)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _fromRadii = sampleRadii(spec.seed, 0);
    _toRadii = sampleRadii(spec.seed, 1);
    _fromAngles = sampleAngles(spec.seed, 0);
    _toAngles = sampleAngles(spec.seed, 1);
    connect(&_orbitController, &AnimationController::valueChanged, this, &OrbitLayer::refreshShape);
    connect(&_morphController, &AnimationController::valueChanged, this, &OrbitLayer::refreshShape);
    connect(&_morphController, &AnimationController::statusChanged, this, &OrbitLayer::onMorphStatus);
    // A frame only when the blob's edge has moved a device pixel: by turning
    // (the edge moves the lever's length per radian) or by morphing.
    _orbitController.setPacing([this](double from, double to) {
        const double turn = std::min(std::abs(to - from), 1 - std::abs(to - from));
        return turn * 2 * kPi * _outlineLever * devicePixelRatioF();
    });
    _morphController.setPacing([this](double from, double to) { return morphPixels(from, to); });
    _orbitController.repeat();
    _morphController.forward(0.0);
}

void OrbitLayer::setConnected(bool connected)
{
    if (connected == _connected)
        return;
    _connected = connected;
    emit shapeChanged(geometry());
}

double OrbitLayer::morphPixels(double from, double to) const
{
    // The farthest that one of the nine points moves; the curve through them
    // moves no farther than its points do.
    const double r = 0.42 * std::min(width(), height());
    const double a = Curves::easeInOut.transform(from);
    const double b = Curves::easeInOut.transform(to);
    double farthest = 0;
    for (int k = 0; k < 9; ++k) {
        const auto point = [&](double m) {
            const double angle = kit::lerpValue(_fromAngles[k], _toAngles[k], m);
            return QPointF(std::cos(angle), std::sin(angle)) * (r * kit::lerpValue(_fromRadii[k], _toRadii[k], m));
        };
        const QPointF moved = point(b) - point(a);
        farthest = std::max(farthest, std::hypot(moved.x(), moved.y()));
    }
    return farthest * devicePixelRatioF();
}

QColor OrbitLayer::color() const
{
    return orbitLayerColor(_index, _connected, kit::colors());
}

void OrbitLayer::setSpec(const OrbitLayerSpec &spec)
{
    _spec = spec;
    _orbitController.setDuration(spec.rotationPeriod);
    _morphController.setDuration(spec.morphPeriod);
}

void OrbitLayer::onMorphStatus(AnimationStatus status)
{
    if (status != AnimationStatus::completed)
        return;
    _fromRadii = _toRadii;
    _fromAngles = _toAngles;
    ++_generation;
    _toRadii = sampleRadii(_spec.seed, _generation);
    _toAngles = sampleAngles(_spec.seed, _generation);
    _morphController.forward(0.0);
}

void OrbitLayer::refreshShape()
{
    const double w = std::min(width(), height());
    if (w <= 0)
        return;
    const double morph = _morphController.value();
    if (_outlineMorph != morph || _outlineSide != w) {
        const double m = Curves::easeInOut.transform(morph);
        BlobValues radii{}, angles{};
        for (int k = 0; k < 9; ++k) {
            radii[k] = kit::lerpValue(_fromRadii[k], _toRadii[k], m);
            angles[k] = kit::lerpValue(_fromAngles[k], _toAngles[k], m);
        }
        _outline = buildBlob(w, radii, angles);
        _outlineLever = blobTurnLever(_outline, QPointF(w / 2, w / 2));
        _outlineMorph = morph;
        _outlineSide = w;
    }
    const double turn = _orbitController.value() * 360.0;
    QTransform transform;
    transform.translate(width() / 2.0, height() / 2.0);
    transform.rotate(_spec.reverse ? -turn : turn);
    transform.translate(-w / 2, -w / 2);
    const QRectF before = _shownBounds;
    _shown = transform.map(_outline);
    _shownBounds = _shown.boundingRect();
    // Only where the blob was and is now (with a pixel for the edge's smoothing).
    emit shapeChanged(before.united(_shownBounds).toAlignedRect().adjusted(-1, -1, 1, 1).translated(pos()));
}

void OrbitLayer::resizeEvent(QResizeEvent *)
{
    refreshShape();
}

// ---- Body

ConnectionHeroSwitchBody::ConnectionHeroSwitchBody(QWidget *parent)
    : QWidget(parent), _pulseController(appTimings().switchPulse, this)
{
    for (int i = 0; i < 3; ++i) {
        _layers[i] = new OrbitLayer(orbitLayerSpecs()[i], i, this);
        connect(_layers[i], &OrbitLayer::shapeChanged, this, [this](QRect area) {
            // One rectangle for all that changed before the next paint: the
            // blobs share a centre, so it is hardly larger than the largest,
            // and each rectangle of a region costs every widget below a pass.
            _orbitDirty |= area;
            update(_orbitDirty);
        });
    }
    connect(&kit::ThemeState::instance(), &kit::ThemeState::colorsChanged, this, [this] {
        _orbitDirty = rect();
        update();
    });
    _dial = new PowerDial(this);
    _status = new kit::Label({}, kit::ColorRole::textMuted, 15, QFont::Medium, this);
    _status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    applyStatus();
    connect(_dial, &QAbstractButton::clicked, this, &ConnectionHeroSwitchBody::handleTap);
    connect(&_pulseController, &AnimationController::valueChanged, this,
            [this](double t) { _dial->setScale(1.0 + kPulseScale * Curves::easeInOut.transform(t)); });
    // The pulse moves the dial's farthest edge (its shadow's, up to 0.72 × d
    // from the centre) by a pixel at a time.
    _pulseController.setPacing([this](double from, double to) {
        return std::abs(Curves::easeInOut.transform(to) - Curves::easeInOut.transform(from)) * kPulseScale * 0.72 *
               _dial->diameter() * devicePixelRatioF();
    });
    syncPulse();
    relayout();
}

void ConnectionHeroSwitchBody::setState(bool isConnected, bool isBusy, bool canToggle, std::function<void()> onTap)
{
    const bool flagsChanged = isConnected != _isConnected || isBusy != _isBusy;
    _isConnected = isConnected;
    _isBusy = isBusy;
    _canToggle = canToggle;
    _onTap = std::move(onTap);
    _dial->setState(isConnected, isBusy, canToggle);
    for (OrbitLayer *layer : _layers)
        layer->setConnected(isConnected);
    applyStatus();
    if (flagsChanged)
        syncPulse();
}

void ConnectionHeroSwitchBody::setBandAbove(int band)
{
    if (band == _bandAbove)
        return;
    _bandAbove = band;
    relayout();
    update();
}

void ConnectionHeroSwitchBody::applyStatus()
{
    _status->setText(localText(_isConnected ? AppText::statusConnected : AppText::statusNotConnected));
    _status->setRole(_isConnected ? kit::ColorRole::secondary : kit::ColorRole::textMuted);
}

void ConnectionHeroSwitchBody::syncPulse()
{
    if (_isBusy) {
        if (!_pulseController.isAnimating())
            _pulseController.repeat(true);
    } else {
        _pulseController.setValue(0);
    }
}

void ConnectionHeroSwitchBody::handleTap()
{
    // A copy: the action may update the switch at once, which replaces _onTap.
    const std::function<void()> action = _onTap;
    if (_canToggle && !_isBusy && action)
        action();
}

void ConnectionHeroSwitchBody::resizeEvent(QResizeEvent *)
{
    relayout();
}

void ConnectionHeroSwitchBody::paintEvent(QPaintEvent *event)
{
    // The three blobs in one picture of the largest layer's square, drawn anew
    // only where they changed, however often the area is repainted (a flashing
    // glow, the spinner); only the part to paint is copied.
    const QRect square = _layers[0]->geometry();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(square.size()) * ratio).toSize();
    if (pixels.isEmpty())
        return;
    if (_orbitPicture.size() != pixels || _orbitPicture.devicePixelRatio() != ratio) {
        _orbitPicture = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        _orbitPicture.setDevicePixelRatio(ratio);
        _orbitDirty = square;
    }
    const QRect dirty = _orbitDirty.translated(-square.topLeft()) & QRect(QPoint(0, 0), square.size());
    _orbitDirty = QRect();
    if (!dirty.isEmpty()) {
        kit::paintOnPool([&] {
            QPainter picture(&_orbitPicture);
            picture.setClipRect(dirty);
            picture.setCompositionMode(QPainter::CompositionMode_Source);
            picture.fillRect(dirty, Qt::transparent);
            picture.setCompositionMode(QPainter::CompositionMode_SourceOver);
            picture.setRenderHint(QPainter::Antialiasing);
            picture.setPen(Qt::NoPen);
            for (const OrbitLayer *layer : _layers) {
                picture.setBrush(layer->color());
                picture.drawPath(layer->shownPath().translated(layer->pos() - square.topLeft()));
            }
        });
    }
    QPainter painter(this);
    kit::paintByRects(painter, event->region() & square, [&](const QRect &area) {
        painter.drawImage(area, _orbitPicture,
                          QRectF(QPointF(area.topLeft() - square.topLeft()) * ratio, QSizeF(area.size()) * ratio));
    });
}

void ConnectionHeroSwitchBody::relayout()
{
    const HeroSwitchGeometry g = heroSwitchGeometry(width(), height(), _bandAbove);
    // The box of e × (e + 36); the orbit square at its top.
    const QPointF boxTopLeft((width() - g.boxWidth) / 2, g.boxTop);
    const QPointF squareCentre = boxTopLeft + QPointF(g.orbit / 2, g.orbit / 2);
    for (int i = 0; i < 3; ++i) {
        const double side = orbitLayerSpecs()[i].sizeFactor * g.orbit;
        _layers[i]->setGeometry(
            QRectF(squareCentre.x() - side / 2, squareCentre.y() - side / 2, side, side).toAlignedRect());
    }
    // The dial's widget leaves room for the pulse and the shadow.
    const double room = g.dial * (1 + kPulseScale) + 2 * 0.22 * g.dial;
    _dial->setDiameter(g.dial);
    _dial->setGeometry(QRectF(squareCentre.x() - room / 2, squareCentre.y() - room / 2, room, room).toAlignedRect());
    // The status line takes the whole width: a small dial's box is narrower than its text.
    _status->setGeometry(QRectF(0, boxTopLeft.y() + g.orbit + kStatusGap, width(), kStatusLine).toAlignedRect());
    _dial->raise();
    _orbitDirty = rect();
}

// ---- ConnectionHeroSwitch

ConnectionHeroSwitch::ConnectionHeroSwitch(QWidget *parent) : QWidget(parent)
{
    connect(&DesktopTrayController::instance(), &DesktopTrayController::mainWindowVisibleChanged, this,
            &ConnectionHeroSwitch::syncVisibility);
}

void ConnectionHeroSwitch::setState(bool isConnected, bool isBusy, bool canToggle, std::function<void()> onTap)
{
    _isConnected = isConnected;
    _isBusy = isBusy;
    _canToggle = canToggle;
    _onTap = std::move(onTap);
    if (_body)
        _body->setState(isConnected, isBusy, canToggle, _onTap);
}

void ConnectionHeroSwitch::setBandAbove(int band)
{
    if (band == _bandAbove)
        return;
    _bandAbove = band;
    if (_body)
        _body->setBandAbove(band);
    updateGeometry();
}

QSize ConnectionHeroSwitch::minimumSizeHint() const
{
    return QSize(0, heroSwitchMinimumHeight(_bandAbove));
}

void ConnectionHeroSwitch::syncVisibility()
{
    const bool windowShown = window()->isVisible() && DesktopTrayController::instance().mainWindowVisible();
    if (windowShown && !_body) {
        _body = new ConnectionHeroSwitchBody(this);
        _body->setBandAbove(_bandAbove);
        _body->setGeometry(rect());
        _body->setState(_isConnected, _isBusy, _canToggle, _onTap);
        _body->show();
    } else if (!windowShown && _body) {
        // Every ticker goes with the body: hidden at once, so that nothing
        // ticks, and deleted later, as this may run inside the body's own tap.
        ConnectionHeroSwitchBody *body = _body;
        _body = nullptr;
        body->hide();
        body->deleteLater();
    }
}

void ConnectionHeroSwitch::resizeEvent(QResizeEvent *)
{
    if (_body)
        _body->setGeometry(rect());
}

void ConnectionHeroSwitch::showEvent(QShowEvent *)
{
    syncVisibility();
}

void ConnectionHeroSwitch::hideEvent(QHideEvent *)
{
    syncVisibility();
}

// ---- ConnectionTopGlow

ConnectionTopGlow::ConnectionTopGlow(QWidget *parent)
    : QWidget(parent), _visibleOpacity(0.0, appTimings().glowFade, Curves::easeOutCubic, kit::lerpValue, this),
      _flashController(appTimings().glowFlash, this)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&_visibleOpacity.controller(), &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&_flashController, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    // A flash frame only when the glow's strongest colour (38 % at the top)
    // changes by a step of its 8-bit alpha.
    _flashController.setPacing([this](double from, double to) {
        return 0.65 * std::abs(Curves::easeInOut.transform(to) - Curves::easeInOut.transform(from)) *
               _visibleOpacity.value() * 0.38 * 255;
    });
    connect(&kit::ThemeState::instance(), &kit::ThemeState::colorsChanged, this, [this] {
        _gradient = QImage();
        update();
    });
    _flashController.setValue(1);
}

void ConnectionTopGlow::setState(bool isConnected, bool isBusy)
{
    const bool changed = isConnected != _isConnected || isBusy != _isBusy;
    _isConnected = isConnected;
    _isBusy = isBusy;
    _visibleOpacity.setTarget(isConnected || isBusy ? 1.0 : 0.0);
    if (changed)
        syncFlash();
    update();
}

void ConnectionTopGlow::syncFlash()
{
    if (_isBusy) {
        if (!_flashController.isAnimating())
            _flashController.repeat(true);
    } else {
        _flashController.setValue(1);
    }
}

double ConnectionTopGlow::currentOpacity() const
{
    const double flash = _isBusy ? 0.35 + 0.65 * Curves::easeInOut.transform(_flashController.value()) : 1.0;
    return _visibleOpacity.value() * flash;
}

void ConnectionTopGlow::resizeEvent(QResizeEvent *)
{
    _gradient = QImage();
}

void ConnectionTopGlow::paintEvent(QPaintEvent *event)
{
    const double opacity = currentOpacity();
    if (opacity <= 0)
        return;
    if (_gradient.isNull()) {
        // Drawn once for the size and colours; a flash only changes the opacity.
        const AppThemeColors &c = kit::colors();
        const qreal ratio = devicePixelRatioF();
        _gradient = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        _gradient.setDevicePixelRatio(ratio);
        _gradient.fill(Qt::transparent);
        QPainter picture(&_gradient);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0.0, withOpacity(c.secondary, 0.38));
        gradient.setColorAt(0.45, withOpacity(c.primary, 0.14));
        gradient.setColorAt(1.0, withOpacity(c.primary, 0.0));
        picture.fillRect(rect(), gradient);
    }
    QPainter painter(this);
    painter.setOpacity(opacity);
    kit::paintByRects(painter, event->region(), [&](const QRect &area) {
        painter.drawImage(
            area, _gradient,
            QRectF(QPointF(area.topLeft()) * devicePixelRatioF(), QSizeF(area.size()) * devicePixelRatioF()));
    });
}

} // namespace vorn::app
