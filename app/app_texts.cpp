/*
 * Keeps each text as a Chinese and English pair and picks one at the time of the call, so a
 * QString already handed out keeps its language and callers must ask again after a change.
 */
#include "app/app_texts.h"

#include "app/current_language.h"

namespace vorn::app::texts {

namespace {
// Both arguments must be UTF-8, the Chinese one first.
QString pick(const char *zh, const char *en)
{
    return currentLanguageIsEnglish() ? QString::fromUtf8(en) : QString::fromUtf8(zh);
}
} // namespace

QString appTitle() { return pick("沃恩加速器", "Vorn VPN"); }
QString followSystem() { return pick("跟随系统", "System"); }
QString themeLight() { return pick("浅色", "Light"); }
QString themeDark() { return pick("深色", "Dark"); }
QString appearance() { return pick("外观", "Appearance"); }
QString language() { return pick("语言", "Language"); }
QString connected() { return pick("已连接", "Connected"); }
QString notConnected() { return pick("未连接", "Not connected"); }
QString connect() { return pick("一键连接", "Connect"); }
QString disconnect() { return pick("断开连接", "Disconnect"); }

} // namespace vorn::app::texts
