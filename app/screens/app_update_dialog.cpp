/*
 * Tells the user about a new version and opens its download link on request. A forced update shows
 * an alert with a single action that leaves it open, so the link can be tried again; an optional
 * one offers later or download and acts after the alert has closed. In both cases a link that
 * fails to open is reported through the message callback.
 */
#include "app/screens/app_update_dialog.h"

#include "app/app_config.h"
#include "app/kit/alert_dialog.h"
#include "app/kit/shell.h"
#include "app/l10n_ext.h"

#include <QPointer>

#include <memory>

namespace vorn::app {

namespace {
QString text(AppText key)
{
    return appL10n().text(key);
}

// Whether the download link was handed to an application.
bool launchUpdateDownloadUrl(const UpdateCheckResult &result)
{
    // Any result other than opened counts as a failure, which the callers report.
    return openExternalLink(result.downloadUrl) == ExternalLinkResult::opened;
}
} // namespace

// Falls back to a general phrase, so the alert's sentence still reads well when the version is
// empty.
QString updateVersionText(const UpdateCheckResult &result)
{
    return result.latestVersion.isEmpty() ? text(AppText::updateNewVersion) : result.latestVersion;
}

QCoro::Task<> showAppUpdateDialog(QWidget *context, UpdateCheckResult result, UpdateMessageCallback onMessage)
{
    if (result.force) {
        // The action runs inside the alert; it finds the alert through the holder.
        auto shown = std::make_shared<QPointer<kit::AlertDialog>>();
        // The action list is needed to construct the alert, so the action cannot capture the alert
        // itself. It captures the shared holder, which is filled once the alert exists; the
        // QPointer inside turns null if the alert is destroyed.
        std::vector<kit::AlertAction> actions{{
            .label = localText(AppText::updateNow),
            .closes = false,
            .isDefault = true,
            .onPressed =
                [shown, result, onMessage] {
                    if (launchUpdateDownloadUrl(result))
                        return;
                    // The failure is reported only while the alert is still on screen.
                    if (onMessage && kit::isMounted(shown->data()))
                        onMessage(text(AppText::updateOpenFailed));
                },
        }};
        auto *alert = new kit::AlertDialog(
            localText(AppText::updateAvailableTitle),
            [result] { return text(AppText::updateForcedText).arg(updateVersionText(result)); }, actions);
        *shown = alert;
        co_await kit::showAlertDialog<bool>(context, alert, false);
        co_return;
    }

    std::vector<kit::AlertAction> actions{
        {.label = localText(AppText::updateLater), .result = false},
        {.label = localText(AppText::updateDownload), .result = true, .isDefault = true},
    };
    auto *alert = new kit::AlertDialog(
        localText(AppText::updateAvailableTitle),
        [result] { return text(AppText::updateOptionalText).arg(updateVersionText(result)); }, actions);
    const std::optional<bool> download = co_await kit::showAlertDialog<bool>(context, alert);
    // The order of the conditions matters: the link is opened only if download was chosen, and the
    // message follows only if opening failed. Closing the alert without a choice counts as later.
    if (download.value_or(false) && !launchUpdateDownloadUrl(result) && onMessage)
        onMessage(text(AppText::updateOpenFailed));
}

} // namespace vorn::app
