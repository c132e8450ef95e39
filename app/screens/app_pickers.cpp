/*
 * Shows the theme and language choices as bottom sheets and applies what the user picks. Both
 * pickers build a list of values with labels, let one shared template turn it into rows, and await
 * the sheet. The tapped row closes the sheet with its value, which the picker then passes to the
 * matching controller.
 */
#include "app/screens/app_pickers.h"

#include "app/app_locale.h"
#include "app/kit/controls.h"
#include "app/kit/modal.h"
#include "app/kit/shell.h"
#include "app/l10n_ext.h"
#include "app/screens/app_theme.h"

#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace vorn::app {

namespace {
// T is both the type compared with the current value and the type the sheet returns, so it must
// match the type given to showModalBottomSheet.
template <typename T>
QWidget *pickerContent(QWidget *context, const kit::Text &title, const std::vector<std::pair<T, kit::Text>> &options,
                       T current)
{
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    const kit::WindowShell *shell = kit::shellOf(context);
    column->setContentsMargins(0, 4, 0, 12 + (shell ? shell->insets().bottom() : 0));
    column->setSpacing(0);
    auto *heading = new kit::Label(title, kit::ColorRole::textPrimary, 17, QFont::DemiBold);
    heading->setContentsMargins(24, 4, 24, 12);
    column->addWidget(heading);
    for (const auto &[value, label] : options) {
        auto *row = new kit::OptionRow(label, value == current);
        // The value is copied into the handler, so a row does not depend on the option list after
        // it is built.
        QObject::connect(row, &QAbstractButton::clicked, row, [row, value = value] { kit::closeModal(row, value); });
        column->addWidget(row);
    }
    return content;
}
} // namespace

QCoro::Task<> showAppThemePicker(QWidget *context)
{
    AppThemeController &controller = AppThemeController::instance();
    std::vector<std::pair<ThemeMode, kit::Text>> options;
    for (ThemeMode mode : {ThemeMode::system, ThemeMode::light, ThemeMode::dark})
        options.emplace_back(mode, [mode] { return AppThemeController::labelFor(mode, appL10n()); });
    QWidget *content =
        pickerContent(context, localText(AppText::appearancePickerTitle), options, controller.themeMode());
    const std::optional<ThemeMode> picked = co_await kit::showModalBottomSheet<ThemeMode>(context, content);
    // A dismissed sheet gives no value, and the controller is then left alone.
    if (picked)
        co_await controller.setThemeMode(*picked);
}

QCoro::Task<> showAppLanguagePicker(QWidget *context)
{
    AppLocaleController &controller = AppLocaleController::instance();
    std::vector<std::pair<AppLocalePreference, kit::Text>> options;
    // The order of this list is the order of the rows.
    for (AppLocalePreference preference :
         {AppLocalePreference::system, AppLocalePreference::zh, AppLocalePreference::en})
        options.emplace_back(preference, [preference] { return AppLocaleController::labelFor(preference, appL10n()); });
    QWidget *content =
        pickerContent(context, localText(AppText::languagePickerTitle), options, controller.preference());
    const std::optional<AppLocalePreference> picked =
        co_await kit::showModalBottomSheet<AppLocalePreference>(context, content);
    if (picked)
        controller.setPreference(*picked);
}

} // namespace vorn::app
