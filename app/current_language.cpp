/*
 * Answers true for an app language other than Chinese.
 */
#include "app/current_language.h"

#include "app/l10n_ext.h"

namespace vorn::app {

bool currentLanguageIsEnglish()
{
    return !appL10n().isChinese();
}

} // namespace vorn::app
