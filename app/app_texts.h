// Texts of the application root, the pickers and the connection switch, in the
// language shown now.
#pragma once

#include <QString>

namespace vorn::app::texts {

QString appTitle();
QString followSystem();
QString themeLight();
QString themeDark();
QString appearance();
QString language();
QString connected();
QString notConnected();
QString connect();
QString disconnect();

} // namespace vorn::app::texts
