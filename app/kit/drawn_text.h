// The texts that a control paints, as it paints them. Every kit control that
// draws text (labels, buttons, tags, chips, rows) describes each of its texts
// once as a DrawnText, paints it with paintDrawnText() and hands the same
// values out through DrawnTextSource::drawnTexts(), so that whoever judges
// what a person sees (the screens' layout check) measures every text the way
// it is drawn:
//
//   std::vector<DrawnText> drawnTexts() const override { return {titleText()}; }
//   void paintEvent(QPaintEvent *) override { ... paintDrawnText(painter, titleText()); }
#pragma once

#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QPainter;

namespace vorn::app::kit {

struct DrawnText {
    QString text; // the whole text, before any cut
    QFont font;
    QRectF room;                 // the rectangle it is drawn into, in the widget
    int flags = Qt::AlignCenter; // alignment, and Qt::TextWordWrap for wrapped text
    // One line placed on this baseline (from the room's top) rather than by
    // the vertical alignment: a line box of its own height (setLineHeight).
    std::optional<double> baseline;
    // One line cut with an ellipsis where it does not fit; with maxLines, the
    // text wraps onto at most that many lines and the last is cut so.
    bool elide = false;
    int maxLines = 0;
    // The screen asks for the cut: a text that does not fit its room and is
    // cut with the ellipsis is not a fault.
    bool cutAllowed = false;
};

// A text in the room with the flags, not cut.
DrawnText drawnText(const QString &text, const QFont &font, const QRectF &room, int flags = Qt::AlignCenter);

// The lines as painted (wrapped, limited, cut with an ellipsis).
QStringList shownLines(const DrawnText &text);
// The whole text would need more room than it has (it is cut or clipped).
bool isCut(const DrawnText &text);
// Where the painted glyphs lie, in the widget (for wrapped text: the lines' box).
QRectF inkRect(const DrawnText &text);
void paintDrawnText(QPainter &painter, const DrawnText &text);

class DrawnTextSource {
public:
    virtual std::vector<DrawnText> drawnTexts() const = 0;

protected:
    ~DrawnTextSource() = default;
};

// Paints every text of the source with the painter's pen.
void paintDrawnTexts(QPainter &painter, const DrawnTextSource &source);

} // namespace vorn::app::kit
