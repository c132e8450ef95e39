// The drawing of notices (the notice service is app/notices.h): the notice of
// the area floats at the top of the window, 16 from the sides and 16 below the
// top inset, above pages, sheets and dialogs, in the notice colour with white
// plain text; a busy notice shows a spinner before its text. Screens show
// notices with showAppSnackBarMessage / showAppLoadingSnackBar in their own
// widget as the page: nothing is shown once the page has gone.
#pragma once

#include "app/kit/animation.h"

#include <QPointer>
#include <QWidget>

namespace vorn::app {
class NoticeArea;
}

namespace vorn::app::kit {

class NoticeOverlay : public QWidget {
    Q_OBJECT
public:
    // Draws the notices of the area (the process-wide one unless given).
    explicit NoticeOverlay(QWidget *shell, NoticeArea *area = nullptr);

    bool isShowing() const { return !_text.isEmpty(); }
    bool isBusy() const { return _busy && isShowing(); }
    const QString &text() const { return _text; }
    // Places the notice for the shell's size and top inset.
    void relayout();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void sync();

    QPointer<NoticeArea> _area;
    QString _text;
    bool _busy = false;
    AnimationController _spin;
};

} // namespace vorn::app::kit
