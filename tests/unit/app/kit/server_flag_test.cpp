// Flags: the code lookup in the fixed set of names, every embedded picture, and
// the drawing of a flag box and of the globe fallback.
#include "app/kit/controls.h"
#include "app/kit/server_flag.h"
#include "app/kit/theme.h"
#include "tests/support/qt_printers.h"
#include "tests/support/screen_harness.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

namespace vorn::app::kit {
namespace {

using test::ScreenHarness;

TEST(FlagAsset, CodesAreTrimmedLowerCasedAndLookedUpInTheFixedSet)
{
    struct Case {
        const char *code;
        const char *asset; // nullptr: the globe
    };
    const Case cases[] = {
        {" GB ", ":/flags/4x3/gb.svg"},
        {"gb", ":/flags/4x3/gb.svg"},
        {"GB", ":/flags/4x3/gb.svg"},
        {"\tjp\n", ":/flags/4x3/jp.svg"},
        {"es_ct", ":/flags/4x3/es_ct.svg"},
        {"ES_CT", ":/flags/4x3/es_ct.svg"},
        {"gb_eng", ":/flags/4x3/gb_eng.svg"},
        {"es", ":/flags/4x3/es.svg"},
        {"xx", ":/flags/4x3/xx.svg"},
        {"zz", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"../cn", nullptr},
        {"cn/../us", nullptr},
        {"cn.svg", nullptr},
        {"es-ct", nullptr},
        {"c n", nullptr},
        {"/cn", nullptr},
        {"usa", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const auto asset = flagAssetFor(QString::fromUtf8(c.code));
        if (c.asset)
            EXPECT_EQ(asset, std::optional(QString::fromUtf8(c.asset)));
        else
            EXPECT_EQ(asset, std::nullopt);
    }
}

TEST(FlagAsset, EveryNameOfTheSetHasAPictureThatDrawsAFullBox)
{
    EXPECT_TRUE(std::is_sorted(kFlagCodes.begin(), kFlagCodes.end()));
    EXPECT_EQ(std::adjacent_find(kFlagCodes.begin(), kFlagCodes.end()), kFlagCodes.end());
    for (std::string_view name : kFlagCodes) {
        SCOPED_TRACE(std::string(name));
        const auto asset = flagAssetFor(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        ASSERT_TRUE(asset);
        ASSERT_TRUE(QFile::exists(*asset));
        EXPECT_TRUE(QSvgRenderer(*asset).isValid());
        const QImage image = flagPicture(*asset, QSize(24, 16)).toImage();
        ASSERT_EQ(image.size(), QSize(24, 16));
        // A flag covers its box (the white field of "io" and "dg" is left
        // transparent by the package itself), and it is not one flat colour.
        int opaque = 0;
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                opaque += pixel.alpha() > 200 ? 1 : 0;
                colours.insert(pixel.rgba());
            }
        }
        EXPECT_GE(opaque, 24 * 16 / 2);
        EXPECT_GE(colours.size(), 2);
    }
}

TEST(FlagAsset, AnUnloadablePictureIsANullPixmap)
{
    EXPECT_TRUE(flagPicture(QStringLiteral(":/flags/4x3/none.svg"), QSize(24, 16)).isNull());
}

QColor rgbOf(const QImage &image, int x, int y)
{
    return QColor(image.pixelColor(x, y).rgb());
}

TEST(ServerFlagWidget, DrawsTheFlagClippedToRoundedCornersOrTheMutedGlobe)
{
    ScreenHarness h;
    auto *page = new QWidget;
    auto *row = new QHBoxLayout(page);
    auto *japan = new ServerFlag(QStringLiteral(" JP "));
    auto *unknown = new ServerFlag(QStringLiteral("zz"));
    auto *path = new ServerFlag(QStringLiteral("../cn"));
    row->addWidget(japan);
    row->addWidget(unknown);
    row->addWidget(path);
    row->addStretch();
    h.setPage(page);

    EXPECT_FALSE(japan->showsGlobe());
    EXPECT_EQ(japan->asset(), std::optional(QStringLiteral(":/flags/4x3/jp.svg")));
    EXPECT_TRUE(unknown->showsGlobe());
    EXPECT_TRUE(path->showsGlobe());
    EXPECT_EQ(japan->size(), QSize(24, 16));

    const QImage flag = japan->grab().toImage();
    // Red disc in the middle, white field at the side, the corner clipped away.
    const QColor centre = rgbOf(flag, 12, 8);
    EXPECT_GT(centre.red(), 150);
    EXPECT_LT(centre.green(), 80);
    EXPECT_EQ(rgbOf(flag, 2, 8), QColor(Qt::white));
    EXPECT_NE(rgbOf(flag, 0, 0), QColor(Qt::white));

    // The globe: some pixels in the muted colour, nothing else but the page.
    const QImage globe = unknown->grab().toImage();
    const QColor muted = colors().textMuted;
    int mutedPixels = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            mutedPixels += rgbOf(globe, x, y) == muted ? 1 : 0;
    EXPECT_GT(mutedPixels, 10);
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(rgbOf(globe, 0, y), rgbOf(globe, 1, 0)) << "the globe is 16 wide, centred in 24";
        EXPECT_EQ(rgbOf(globe, 23, y), rgbOf(globe, 1, 0));
    }

    // A code changed later is looked up again.
    unknown->setCode(QStringLiteral("GB"));
    EXPECT_FALSE(unknown->showsGlobe());
}

TEST(ServerFlagWidget, ContactSheetOfEveryFlag)
{
    // All 266 pictures at 24 × 16, for a look by eye at how QtSvg draws them.
    const int columns = 16;
    const int rows = (static_cast<int>(kFlagCodes.size()) + columns - 1) / columns;
    QImage sheet(columns * 30 * 2, rows * 22 * 2, QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(2);
    sheet.fill(Qt::lightGray);
    QPainter painter(&sheet);
    int drawn = 0;
    for (size_t i = 0; i < kFlagCodes.size(); ++i) {
        const auto asset =
            flagAssetFor(QString::fromUtf8(kFlagCodes[i].data(), static_cast<qsizetype>(kFlagCodes[i].size())));
        const QPixmap picture = flagPicture(*asset, QSize(24, 16), 2);
        drawn += picture.isNull() ? 0 : 1;
        painter.drawPixmap(QPointF(3 + 30 * (i % columns), 3 + 22 * (i / columns)), picture);
    }
    painter.end();
    EXPECT_EQ(drawn, 266);
    EXPECT_TRUE(sheet.save(QString::fromStdString((test::screenshotDir() / "flags_all.png").string())));
}

} // namespace
} // namespace vorn::app::kit
