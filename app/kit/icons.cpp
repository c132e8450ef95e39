/*
 * Registers the icon font and draws icons as single characters of text. installFonts() stores the
 * family name that the font reports in a shared static, which iconFont() reads, so a font made
 * before that call has the default name. Glyphs come from a compiled-in table by binary search,
 * and paintIcon() puts the two together.
 */
#include "app/kit/icons.h"

#include "app/kit/palette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vorn::app::kit {

namespace {
struct IconEntry {
    std::string_view name;
    char32_t codepoint;
};
// The included table must be sorted by name in ascending order, or the binary search in
// iconGlyph() misses entries.
constexpr IconEntry kIcons[] = {
#include "material_icons.inc"
};

QString &iconFamily()
{
    static QString family = QStringLiteral("Material Icons");
    return family;
}
} // namespace

bool installFonts()
{
    // Registration is tried once and its outcome kept, even a failure; the application font below
    // is set on every call.
    static bool loaded = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(kMaterialIconFontPath));
        if (id < 0)
            return false;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            iconFamily() = families.first();
        return true;
    }();
    QFont font = QApplication::font();
    font.setFamilies(AppTheme::fontFamilies());
    QApplication::setFont(font);
    return loaded;
}

QString iconGlyph(std::string_view name)
{
    const auto it = std::lower_bound(std::begin(kIcons), std::end(kIcons), name,
                                     [](const IconEntry &entry, std::string_view key) { return entry.name < key; });
    if (it == std::end(kIcons) || it->name != name)
        return QStringLiteral(" ");
    const char32_t codepoint = it->codepoint;
    return QString::fromUcs4(&codepoint, 1);
}

QFont iconFont(double pixelSize)
{
    QFont font(iconFamily());
    // Rounds to the nearest pixel (23.5 gives 24) and never goes below 1, as setPixelSize() needs
    // a positive size.
    font.setPixelSize(std::max(1, static_cast<int>(pixelSize + 0.5)));
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void paintIcon(QPainter &painter, const QRectF &rect, std::string_view name, const QColor &color)
{
    painter.save();
    painter.setFont(iconFont(std::min(rect.width(), rect.height())));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, iconGlyph(name));
    painter.restore();
}

} // namespace vorn::app::kit
