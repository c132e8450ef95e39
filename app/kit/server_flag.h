// Country flags of the screens.
//
//   flagAssetFor(code)    the embedded picture of a flag code: the code is
//                         trimmed and lower-cased and looked up in the fixed set
//                         of flag names (kFlagCodes); only a name of that set
//                         ever becomes a resource path, so no input can point
//                         anywhere else. Nothing for an unknown or empty code.
//   flagPicture(asset, size, dpr)
//                         the picture drawn at the size (cached); a null pixmap
//                         when the asset cannot be loaded or drawn.
//   ServerFlag            a flag box (24 × 16 at every use): the picture
//                         stretched to fill the box with its corners clipped to
//                         radius 2, or the globe fallback (a muted globe icon of
//                         16 centred in the box) for an unknown code or a
//                         picture that fails to draw.
//
// The pictures are the 4:3 SVGs of the pinned flag-icons package, embedded as a
// resource at build time under ":/flags/4x3/<name>.svg" (the package's "-" in a
// name is "_" here: "es-ct.svg" is "es_ct") and drawn at run time by QtSvg.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>
#include <string_view>

namespace vorn::app::kit {

// The 266 flag names, sorted.
extern const std::array<std::string_view, 266> kFlagCodes;

std::optional<QString> flagAssetFor(const QString &code);
QPixmap flagPicture(const QString &asset, QSize size, qreal devicePixelRatio = 1.0);

class ServerFlag : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 24;
    static constexpr int defaultHeight = 16;
    static constexpr double cornerRadius = 2;
    static constexpr int globeSize = 16;

    explicit ServerFlag(const QString &code = {}, QWidget *parent = nullptr, int width = defaultWidth,
                        int height = defaultHeight);

    void setCode(const QString &code);
    const QString &code() const { return _code; }
    // The picture shown, or nothing while the globe is shown.
    const std::optional<QString> &asset() const { return _asset; }
    bool showsGlobe() const;
    // Draws at the given opacity (a dimmed flag of a country row).
    void setOpacity(double opacity);
    double opacity() const { return _opacity; }
    QSize sizeHint() const override { return QSize(_width, _height); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _code;
    std::optional<QString> _asset;
    int _width;
    int _height;
    double _opacity = 1.0;
};

} // namespace vorn::app::kit
