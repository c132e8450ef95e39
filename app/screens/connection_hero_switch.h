// The big connect / disconnect button of the home tab with its living background
// (three slowly turning and morphing blobs, a pulse while busy, a status line),
// and the glow behind the top of the home tab. Both only display what they are
// given; the connection is run by the main screen's connection controller through
// the tap action.
//
// Nothing animates or paints while the main window is hidden (the tray
// controller's main-window flag, or the window itself): the switch then shows
// an empty area of the same size and its tickers are gone; showing the window
// builds the body anew (the blobs restart from their first shapes).
//
// Cost while animating: a frame comes only when something moved by a device
// pixel (the blobs' edges, the pulsing dial's rim) or the glow's colour by a
// step; it repaints only what moved (the band between a blob's old and new
// edge, the spinner, the dial while it pulses, the glow while it flashes), and
// what does not change between frames is kept: the blobs, the dial's soft
// shadow and the glow's gradient as pictures, each blob's outline while only
// its turn changes. While the window is minimised or not exposed the animation
// clock gives no frames at all.
#pragma once

#include "app/kit/animation.h"
#include "app/kit/controls.h"
#include "app/screens/app_theme.h"

#include <QAbstractButton>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace vorn::app {

// ---- Pure parts (geometry, colours, shapes)

struct HeroSwitchGeometry {
    double dial;      // d: the dial's diameter
    double orbit;     // e: side of the orbit square
    double boxWidth;  // e
    double boxHeight; // e + 36: the orbit square, the gap and the status line
    double boxTop;    // where the box starts in the whole height
};
// `bandAbove`: the top of the height belongs to the free band over the
// switch; the box is centred in the space under it. d = 0.58 × the smaller
// side of that space, clamped to 128..210, wherever the dial, the blobs and
// the status line then fit the whole height (the blobs may reach into the
// band, which is empty). Where they do not, the dial shrinks until they do,
// down to 24, and the box moves into the band as far as needed: the dial, the
// status line and every blob stay in view, none cut flat at an edge.
HeroSwitchGeometry heroSwitchGeometry(double availableWidth, double availableHeight, double bandAbove = 0);
// The height that the smallest dial needs with its blobs and status line.
int heroSwitchMinimumHeight(int bandAbove);

struct PowerDialLook {
    QColor fill;
    QColor ring;
    QColor content; // icon or spinner
    QColor shadow;
    double shadowOffset; // fraction of d, downwards
    double shadowBlur;   // fraction of d
    friend bool operator==(const PowerDialLook &, const PowerDialLook &) = default;
};
// The dial's colours: enabled means it may toggle and is not busy.
PowerDialLook powerDialLook(bool isConnected, bool enabled, const AppThemeColors &colors);
PowerDialLook lerpDialLook(const PowerDialLook &a, const PowerDialLook &b, double t);

// The colour of orbit layer i (0..2).
QColor orbitLayerColor(int layer, bool isConnected, const AppThemeColors &colors);

struct OrbitLayerSpec {
    platform::Duration rotationPeriod;
    platform::Duration morphPeriod;
    bool reverse;
    double sizeFactor;
    int seed;
};
const std::array<OrbitLayerSpec, 3> &orbitLayerSpecs();

// A generator of uniform values in [0, 1) whose output is fully defined by its
// seed (SplitMix64 over unsigned 64-bit arithmetic), the same on every machine.
class ShapeRandom {
public:
    explicit ShapeRandom(uint64_t seed) : _state(seed) {}
    uint64_t nextBits();
    double nextDouble();

private:
    uint64_t _state;
};

using BlobValues = std::array<double, 9>;
BlobValues sampleAngles(int seed, int generation);
BlobValues sampleRadii(int seed, int generation);
// The closed Catmull–Rom blob through nine points, in a square of side w.
QPainterPath buildBlob(double w, const BlobValues &radii, const BlobValues &angles);
// The largest |(p − centre) · unit tangent| along the blob's outline: how many
// pixels its edge moves per radian that it turns about the centre.
double blobTurnLever(const QPainterPath &blob, QPointF centre);

// The dial's soft shadow: a disc of the colour whose alpha stays full up to
// radius − blur/2 and fades linearly to nothing at radius + blur. Drawn into a
// picture whose pixel (0, 0) is the widget's pixel `origin`.
QImage renderDialShadow(QPointF centre, double radius, double blur, const QColor &color, QPoint *origin);

// ---- Widgets

// The circular button of diameter d.
class PowerDial : public kit::Button {
    Q_OBJECT
public:
    explicit PowerDial(QWidget *parent = nullptr);
    void setState(bool isConnected, bool isBusy, bool canToggle);
    void setDiameter(double diameter);
    double diameter() const { return _diameter; }
    void setScale(double scale);
    const PowerDialLook shownLook() const { return _look.value(); }
    bool isBusy() const { return _isBusy; }
    double scale() const { return _scale; }
    // The dial's circle now (scaled by the pulse), in the widget.
    QRectF dialRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshLook(bool animate);
    void applyLabel();
    QRectF spinnerRect() const;

    // What the cached face was drawn for.
    struct FaceKey {
        PowerDialLook look;
        double diameter;
        double scale;
        QSize size;
        bool busy;
        bool focusRing;
        friend bool operator==(const FaceKey &, const FaceKey &) = default;
    };
    std::optional<FaceKey> _faceKey;
    QImage _face;
    double _diameter = 128;
    double _scale = 1;
    bool _isConnected = false;
    bool _isBusy = false;
    bool _canToggle = false;
    kit::AnimatedValue<PowerDialLook> _look;
    kit::AnimationController _spin;
};

// One blob layer: turning once per rotation period, morphing between shapes.
// The body draws the three layers' blobs in one picture; a layer keeps its
// square, its animations and its current outline, and tells the body where it
// changed.
class OrbitLayer : public QWidget {
    Q_OBJECT
public:
    OrbitLayer(const OrbitLayerSpec &spec, int index, QWidget *parent = nullptr);
    void setConnected(bool connected);
    void setSpec(const OrbitLayerSpec &spec);
    int generation() const { return _generation; }
    const BlobValues &fromRadii() const { return _fromRadii; }
    const BlobValues &toRadii() const { return _toRadii; }
    kit::AnimationController &orbitController() { return _orbitController; }
    kit::AnimationController &morphController() { return _morphController; }
    // The blob now, in the layer's square, and where it lies.
    const QPainterPath &shownPath() const { return _shown; }
    QRectF shownBounds() const { return _shownBounds; }
    QColor color() const;

signals:
    // The area of the body (its parent) to paint again.
    void shapeChanged(QRect area);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void onMorphStatus(kit::AnimationStatus status);
    // Brings the outline up to date and repaints what it covered and covers.
    void refreshShape();

    // How far the blob's edge moves, in device pixels, between two morph values.
    double morphPixels(double from, double to) const;

    // The outline at the last morph value, before turning; rebuilt only when
    // the shape or the size changes.
    QPainterPath _outline;
    double _outlineLever = 0;
    std::optional<double> _outlineMorph;
    double _outlineSide = 0;
    QPainterPath _shown;
    QRectF _shownBounds;
    OrbitLayerSpec _spec;
    int _index;
    bool _connected = false;
    kit::AnimationController _orbitController;
    kit::AnimationController _morphController;
    BlobValues _fromRadii, _fromAngles, _toRadii, _toAngles;
    int _generation = 1;
};

class ConnectionHeroSwitchBody : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionHeroSwitchBody(QWidget *parent = nullptr);
    void setState(bool isConnected, bool isBusy, bool canToggle, std::function<void()> onTap);
    void setBandAbove(int band);
    PowerDial *dial() const { return _dial; }
    OrbitLayer *layer(int i) const { return _layers[i]; }
    kit::Label *statusLabel() const { return _status; }
    kit::AnimationController &pulseController() { return _pulseController; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void syncPulse();
    void handleTap();
    void relayout();
    void applyStatus();

    bool _isConnected = false;
    bool _isBusy = false;
    bool _canToggle = false;
    int _bandAbove = 0;
    std::function<void()> _onTap;
    kit::AnimationController _pulseController;
    std::array<OrbitLayer *, 3> _layers{};
    // The three blobs over the largest layer's square, and the part of the
    // body where they changed since they were last drawn into it.
    QImage _orbitPicture;
    QRect _orbitDirty;
    PowerDial *_dial;
    kit::Label *_status;
};

class ConnectionHeroSwitch : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionHeroSwitch(QWidget *parent = nullptr);
    // isBusy: a connect, a disconnect, a node switch or a proxy-mode switch runs.
    // canToggle: a server is selected, nothing is busy, and the service is not
    // expired or a connection is up. onTap: none when no server is selected.
    void setState(bool isConnected, bool isBusy, bool canToggle, std::function<void()> onTap);
    // The top of the switch's height that is the free band over it (see
    // heroSwitchGeometry); its minimum height keeps the smallest dial whole.
    void setBandAbove(int band);
    QSize minimumSizeHint() const override;
    // The body while shown, nullptr while the window is hidden.
    ConnectionHeroSwitchBody *body() const { return _body; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void syncVisibility();

    bool _isConnected = false;
    bool _isBusy = false;
    bool _canToggle = false;
    int _bandAbove = 0;
    std::function<void()> _onTap;
    QPointer<ConnectionHeroSwitchBody> _body;
};

class ConnectionTopGlow : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionTopGlow(QWidget *parent = nullptr);
    void setState(bool isConnected, bool isBusy);
    // The glow's opacity now (fade × flash).
    double currentOpacity() const;
    kit::AnimationController &flashController() { return _flashController; }

protected:
    void paintEvent(QPaintEvent *event) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void syncFlash();

    bool _isConnected = false;
    bool _isBusy = false;
    // The gradient at the widget's size in the current colours.
    QImage _gradient;
    kit::AnimatedValue<double> _visibleOpacity;
    kit::AnimationController _flashController;
};

} // namespace vorn::app
