// The root widget of a window: it holds the navigator of pages, above it the
// modal layers (sheets, dialogs), and on top of everything the notice overlay.
// It paints the page background, gives every descendant the Qt palette of the
// current colours (refreshed at each frame of a theme blend), and carries the
// window's safe-area insets.
//
// Any widget inside a shell finds it with shellOf(widget). A widget is mounted
// while it exists, lies inside a shell and has not been removed by the
// navigator or a closing modal (isMounted); the notices of app/notices.h use the
// same mark, so showAppSnackBarMessage(widget, ...) shows nothing for a widget
// of a page that has gone.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

namespace vorn::app::kit {

class Navigator;
class NoticeOverlay;

class WindowShell : public QWidget {
    Q_OBJECT
public:
    explicit WindowShell(QWidget *parent = nullptr);

    Navigator *navigator() const { return _navigator; }
    NoticeOverlay *notices() const { return _notices; }

    // Safe-area insets (top: under a title bar or notch; bottom: home indicator).
    QMargins insets() const { return _insets; }
    void setInsets(QMargins insets);

    // Adds a layer above the pages and below the notices, covering the shell.
    void addLayer(QWidget *layer);

signals:
    void insetsChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    void applyColors();
    void layoutLayers();

    Navigator *_navigator = nullptr;
    NoticeOverlay *_notices = nullptr;
    QMargins _insets;
};

// The shell that holds the widget, or nullptr.
WindowShell *shellOf(const QWidget *widget);
// The safe-area insets of the widget's shell (none outside a shell).
QMargins insetsOf(const QWidget *widget);
// The size of the widget's shell, else of its window.
QSize windowSizeOf(const QWidget *widget);

// Whether the widget still exists inside a shell and has not been removed.
bool isMounted(const QWidget *widget);
// Marks a widget (and so everything in it) as removed; continuations stop.
void markUnmounted(QWidget *widget);

// The lifetime guard of a screen's continuations: take one before a co_await or
// when handing out a callback, and check it after every resumption.
//
//     const kit::LifetimeGuard alive(this);
//     auto result = co_await service.load();
//     if (!alive) co_return;          // the page or sheet has gone
class LifetimeGuard {
public:
    explicit LifetimeGuard(const QWidget *widget) : _widget(const_cast<QWidget *>(widget)) {}
    explicit operator bool() const { return isMounted(_widget.data()); }
    QWidget *widget() const { return _widget.data(); }

private:
    QPointer<QWidget> _widget;
};

} // namespace vorn::app::kit
