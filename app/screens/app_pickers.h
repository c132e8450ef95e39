// The appearance and language pickers: modal bottom sheets over the current
// page with a title and one row per option (the current one checked). A tapped
// row closes the sheet and applies the option (the setters ignore the current
// one); dismissing the sheet changes nothing.
#pragma once

#include <QCoroTask>

class QWidget;

namespace vorn::app {

QCoro::Task<> showAppThemePicker(QWidget *context);
QCoro::Task<> showAppLanguagePicker(QWidget *context);

} // namespace vorn::app
