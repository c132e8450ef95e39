// Short notices floating at the top of the window ("snack bars"). The notice
// area is a Qt Core service that the UI kit draws; at most one notice is shown,
// a new one replaces the shown one, and each goes by itself after its duration
// (4 s for a message, 120 s for a busy notice) on the process clock.
//
// Notices are asked for by a page (its QObject): a page that has gone, or that
// has marked itself unmounted (setNoticeContextMounted), gets nothing shown, and
// dismissing a busy handle of such a page does nothing.
#pragma once

#include "platform/async/clock.h"

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace vorn::app {

using namespace std::chrono_literals;

inline constexpr platform::Duration kNoticeDuration = 4s;
inline constexpr platform::Duration kBusyNoticeDuration = 120s;

struct AppNotice {
    uint64_t id = 0;
    QString text;
    platform::Duration duration{};
    bool busy = false;
};

// The notice area (messenger) of the window.
class NoticeArea : public QObject {
    Q_OBJECT
public:
    explicit NoticeArea(QObject *parent = nullptr);
    ~NoticeArea() override;

    // The process-wide area of the main window.
    static NoticeArea &instance();

    const std::optional<AppNotice> &current() const { return _current; }
    // Removes the shown notice (if any) and shows this one.
    uint64_t show(const QString &text, platform::Duration duration, bool busy = false);
    void removeAll();

signals:
    // The shown notice changed (shown, replaced, removed or timed out).
    void noticeChanged();

private:
    std::optional<AppNotice> _current;
    uint64_t _nextId = 1;
    uint64_t _timer = 0;
};

// Marks a page as (un)mounted for notices; a page is mounted while it exists
// unless it, or an object it lies in, is marked otherwise.
void setNoticeContextMounted(QObject *page, bool mounted);
bool isNoticeContextMounted(const QObject *page);

// When the page is mounted: removes every notice of the area and shows the
// message for 4 s. Answers whether it was shown.
bool showAppSnackBarMessage(QObject *page, const QString &message, NoticeArea *area = nullptr);

class AppLoadingSnackBarHandle {
public:
    AppLoadingSnackBarHandle(NoticeArea *area, QObject *page) : _area(area), _page(page) {}
    // When the page is still mounted, removes every notice of its area.
    void dismiss() const;

private:
    QPointer<NoticeArea> _area;
    QPointer<QObject> _page;
};

// When the page is mounted: removes every notice and shows the busy content for
// 120 s; nothing when not mounted.
std::optional<AppLoadingSnackBarHandle> showAppLoadingSnackBar(QObject *page, const QString &content,
                                                               NoticeArea *area = nullptr);

// The notice's margins in a window of the given height under a top inset: left
// and right 16, top 0, bottom height - topInset - 16 - 48, so that a notice
// about 48 high floats 16 below the top inset.
QMargins appSnackBarMargin(int windowHeight, int topInset = 0);

} // namespace vorn::app
