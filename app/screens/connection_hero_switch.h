// The big connect / disconnect button of the home tab with its living background
// (three slowly turning and morphing blobs, a pulse while busy, a status line),
// and the glow behind the top of the home tab. Both only display what they are
// given; the connection is run by the main screen's connection controller through
// the tap action.
//
// Nothing animates or paints while the main window is hidden: the switch then
// shows an empty area of the same size and its tickers are gone; showing the
// window builds the body anew (the blobs restart from their first shapes).
#pragma once

#include "app/screens/app_theme.h"
#include "app/kit/animation.h"
#include "app/kit/controls.h"

#include <QAbstractButton>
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
    double dial;       // d: the dial's diameter
    double orbit;      // e: side of the orbit square
    double boxWidth;   // e
    double boxHeight;  // e + 36
};
HeroSwitchGeometry heroSwitchGeometry(double availableWidth, double availableHeight);

struct PowerDialLook {
    QColor fill;
    QColor ring;
    QColor content;      // icon or spinner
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

// ---- Widgets

// The circular button of diameter d.
class PowerDial : public kit::Button {
    Q_OBJECT
public:
    explicit PowerDial(QWidget *parent = nullptr);
    void setState(bool isConnected, bool isBusy, bool canToggle);
    void setDiameter(double diameter);
    void setScale(double scale);
    const PowerDialLook shownLook() const { return _look.value(); }
    bool isBusy() const { return _isBusy; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshLook(bool animate);
    void applyLabel();

    double _diameter = 128;
    double _scale = 1;
    bool _isConnected = false;
    bool _isBusy = false;
    bool _canToggle = false;
    kit::AnimatedValue<PowerDialLook> _look;
    kit::AnimationController _spin;
};

// One blob layer: turning once per rotation period, morphing between shapes.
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

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void onMorphStatus(kit::AnimationStatus status);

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
    PowerDial *dial() const { return _dial; }
    OrbitLayer *layer(int i) const { return _layers[i]; }
    kit::Label *statusLabel() const { return _status; }
    kit::AnimationController &pulseController() { return _pulseController; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void syncPulse();
    void handleTap();
    void relayout();
    void applyStatus();

    bool _isConnected = false;
    bool _isBusy = false;
    bool _canToggle = false;
    std::function<void()> _onTap;
    kit::AnimationController _pulseController;
    std::array<OrbitLayer *, 3> _layers{};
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
    // The tray controller's main-window-visible flag (unset: the window's own).
    void setMainWindowVisible(std::optional<bool> visible);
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
    std::function<void()> _onTap;
    std::optional<bool> _trayVisible;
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

private:
    void syncFlash();

    bool _isConnected = false;
    bool _isBusy = false;
    kit::AnimatedValue<double> _visibleOpacity;
    kit::AnimationController _flashController;
};

} // namespace vorn::app
