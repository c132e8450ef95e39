#include "app/current_language.h"

#include <QLocale>

namespace vorn::app {

bool currentLanguageIsEnglish()
{
    return QLocale().language() == QLocale::English;
}

} // namespace vorn::app
