/*
 * Holds at most one notice per area and times it out on the process clock, emitting noticeChanged
 * whenever the notice changes. The page-level functions first check that the page is mounted, then
 * clear the area and show the new notice. Mounting is recorded as a dynamic property on the page
 * object, so this code needs no knowledge of widgets.
 */
#include "app/kit/notices.h"

#include <QVariant>

namespace vorn::app {
namespace {
constexpr const char *kUnmountedProperty = "vornNoticeUnmounted";
constexpr int kNoticeSideMargin = 16;
constexpr int kNoticeHeight = 48;
} // namespace

NoticeArea::NoticeArea(QObject *parent) : QObject(parent) {}

NoticeArea::~NoticeArea()
{
    if (_timer != 0)
        platform::processClock().cancel(_timer);
}

NoticeArea &NoticeArea::instance()
{
    // Allocated once and never deleted, so its destructor does not run at process exit, when the
    // clock it would call might be gone.
    static NoticeArea *area = new NoticeArea;
    return *area;
}

uint64_t NoticeArea::show(const QString &text, platform::Duration duration, bool busy)
{
    if (_timer != 0)
        platform::processClock().cancel(_timer);
    const uint64_t id = _nextId++;
    _current = AppNotice{id, text, duration, busy};
    QPointer<NoticeArea> self(this);
    // The callback acts only if the area still exists and still shows the notice with this id, so
    // a late timer cannot clear a newer notice.
    _timer = platform::processClock().callAfter(duration, [self, id] {
        if (!self || !self->_current || self->_current->id != id)
            return;
        self->_timer = 0;
        self->_current.reset();
        emit self->noticeChanged();
    });
    emit noticeChanged();
    return id;
}

void NoticeArea::removeAll()
{
    if (_timer != 0) {
        platform::processClock().cancel(_timer);
        _timer = 0;
    }
    // With nothing shown no signal is emitted, so listeners are not woken for no change.
    if (!_current)
        return;
    _current.reset();
    emit noticeChanged();
}

void setNoticeContextMounted(QObject *page, bool mounted)
{
    // Setting an invalid QVariant removes the dynamic property, which returns the page to its
    // default, mounted.
    if (page != nullptr)
        page->setProperty(kUnmountedProperty, mounted ? QVariant() : QVariant(true));
}

bool isNoticeContextMounted(const QObject *page)
{
    if (page == nullptr)
        return false;
    // A page removed from the screen takes everything inside it along.
    for (const QObject *object = page; object != nullptr; object = object->parent()) {
        if (object->property(kUnmountedProperty).toBool())
            return false;
    }
    return true;
}

bool showAppSnackBarMessage(QObject *page, const QString &message, NoticeArea *area)
{
    if (!isNoticeContextMounted(page))
        return false;
    auto &target = area != nullptr ? *area : NoticeArea::instance();
    target.removeAll();
    target.show(message, kNoticeDuration);
    return true;
}

std::optional<AppLoadingSnackBarHandle> showAppLoadingSnackBar(QObject *page, const QString &content, NoticeArea *area)
{
    if (!isNoticeContextMounted(page))
        return std::nullopt;
    auto &target = area != nullptr ? *area : NoticeArea::instance();
    target.removeAll();
    target.show(content, kBusyNoticeDuration, true);
    return AppLoadingSnackBarHandle(&target, page);
}

void AppLoadingSnackBarHandle::dismiss() const
{
    if (_area && _page && isNoticeContextMounted(_page))
        _area->removeAll();
}

QMargins appSnackBarMargin(int windowHeight, int topInset)
{
    // A window 600 high without an inset gets a bottom margin of 600 - 0 - 16 - 48 = 536.
    return QMargins(kNoticeSideMargin, 0, kNoticeSideMargin,
                    windowHeight - topInset - kNoticeSideMargin - kNoticeHeight);
}

} // namespace vorn::app
