/*
 * Opens links and customer service for a widget and shows failures as snack bar messages. The
 * callbacks hold the widget through a QPointer, which turns null when the widget is destroyed, so
 * a late call does not use a dangling pointer.
 */
#include "app/screens/screen_links.h"

#include "app/app_config.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/l10n_ext.h"

#include <QPointer>
#include <QWidget>

namespace vorn::app {

bool openExternalUrlFromContext(QWidget *context, const QString &link)
{
    const QString trimmed = link.trimmed();
    // A blank link fails silently, unlike an invalid one, which shows a message.
    if (trimmed.isEmpty())
        return false;
    switch (openExternalLink(trimmed)) {
    case ExternalLinkResult::opened:
        return true;
    case ExternalLinkResult::invalid:
        showAppSnackBarMessage(context, appL10n().text(AppText::linkInvalid));
        return false;
    case ExternalLinkResult::launchFailed:
        // Leaves the switch for the launch failure message below it.
        break;
    }
    showAppSnackBarMessage(context, appL10n().text(AppText::linkLaunchFailed));
    return false;
}

bool openCustomerServiceFromContext(QWidget *context)
{
    QPointer<QWidget> page(context);
    return AppConfigStore::instance().openCustomerService(
        [page](const QString &message) { showAppSnackBarMessage(page.data(), message); });
}

SsoPageNotices ssoNoticesFor(QWidget *context)
{
    QPointer<QWidget> page(context);
    SsoPageNotices notices;
    // Returns the function that dismisses the busy notice, or an empty one when no handle was
    // obtained, so the result must be tested before it is called.
    notices.showBusy = [page](const QString &busyText) -> std::function<void()> {
        const auto handle = showAppLoadingSnackBar(page.data(), busyText);
        if (!handle)
            return {};
        return [handle] { handle->dismiss(); };
    };
    notices.showMessage = [page](const QString &message) { showAppSnackBarMessage(page.data(), message); };
    notices.isMounted = [page] { return kit::isMounted(page.data()); };
    return notices;
}

} // namespace vorn::app
