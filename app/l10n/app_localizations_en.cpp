/*
 * Holds the English column of the text table as an array, indexed by the key's enum value.
 */
#include "app/l10n/app_localizations_en.h"

namespace vorn::app {
namespace {
constexpr const char *kTexts[] = {
#define VORN_TEXT(key, en, zh) en,
#include "app/l10n/app_texts.def"
#undef VORN_TEXT
};
static_assert(sizeof kTexts / sizeof kTexts[0] == kAppTextCount);
} // namespace

const char *AppLocalizationsEn::raw(AppText key) const
{
    return kTexts[static_cast<size_t>(key)];
}

} // namespace vorn::app
