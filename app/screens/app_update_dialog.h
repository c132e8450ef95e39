// The update dialog for an available update.
//
//   co_await showAppUpdateDialog(page, result, [page](const QString &m) { ...notice... });
//
// Forced (result.force): an alert that nothing dismisses (no barrier tap, no
// Escape) with one default action "Update now", which opens the download link
// and leaves the alert standing; the routine does not return while it stands.
// Optional: an alert with "Later" and the default "Download"; after "Download"
// the link is opened. The routine completes when the alert has closed and the
// link has been handed on.
//
// The download link opens only as an absolute http or https link with a host,
// in the user's default application (openExternalLink); any other link, or one
// that no application takes, gives "Unable to open download page" through
// onMessage when it is given (the launch-time check gives none: nothing shows).
#pragma once

#include "app/update_service.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

namespace vorn::app {

using UpdateMessageCallback = std::function<void(const QString &)>;

QCoro::Task<> showAppUpdateDialog(QWidget *context, UpdateCheckResult result, UpdateMessageCallback onMessage = {});

// The shown version: the latest version, or "New version" when it is empty.
QString updateVersionText(const UpdateCheckResult &result);

} // namespace vorn::app
