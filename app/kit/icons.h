// Icons from the Material Design icon font (Debian's
// fonts-material-design-icons-iconfont), and the application fonts.
//
//   installFonts()          loads the icon font from its Debian path and sets the
//                           application font: the product font, then the Chinese
//                           fallback (Noto Sans CJK), then DejaVu Sans. Call once
//                           after the QApplication exists.
//   iconGlyph("name")       the glyph of an icon by its Material name
//                           ("power_settings_new", "check"...); a blank when
//                           the font has no such name.
//   iconFont(pixelSize)     the icon font at a size.
//   paintIcon(painter, rect, name, colour)  draws an icon centred in the rect.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include <string_view>

class QPainter;

namespace vorn::app::kit {

inline constexpr const char *kMaterialIconFontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// True when the icon font could be loaded.
bool installFonts();
QString iconGlyph(std::string_view name);
QFont iconFont(double pixelSize);
void paintIcon(QPainter &painter, const QRectF &rect, std::string_view name, const QColor &color);

} // namespace vorn::app::kit
