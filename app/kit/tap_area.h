// A widget that reports taps: a left press and release inside its contents
// rectangle is tapped(), unless taps are switched off (setTapEnabled). A press
// that a surrounding scroll view turns into a drag ends with a release far
// away, so it is no tap.
#pragma once

#include <QWidget>

namespace vorn::app::kit {

class TapArea : public QWidget {
    Q_OBJECT
public:
    explicit TapArea(QWidget *parent = nullptr);
    void setTapEnabled(bool enabled);
    bool isTapEnabled() const { return _enabled; }

signals:
    void tapped();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool _enabled = true;
    bool _pressed = false;
};

} // namespace vorn::app::kit
