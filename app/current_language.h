// Whether the UI code currently shows English (otherwise Chinese).
#pragma once

namespace vorn::app {

bool currentLanguageIsEnglish();

} // namespace vorn::app
