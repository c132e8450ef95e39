/*
 * Paints the kit's controls by hand with QPainter and feeds them texts that follow the language.
 * Text setters hand bindText a callback that stores the shown string and, where the size depends
 * on it, asks for a new layout. Colours are mostly resolved by role inside paintEvent, so a
 * repaint is enough after a theme change. Button holds the busy state, the spinner animation and
 * the keyboard-focus flag, while its subclasses choose sizes and paint. A process-wide flag, kept
 * by an application event filter, tells whether the last input came from the keys, and the focus
 * rings depend on it.
 */
#include "app/kit/controls.h"

#include "app/kit/icons.h"
#include "app/kit/theme.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QTextLayout>

#include <cmath>

namespace vorn::app::kit {

using namespace std::chrono_literals;

namespace {
// Sizes are set in pixels because Label multiplies font().pixelSize() by its line height, and Qt
// reports -1 there for a font set in points.
QFont sized(const QFont &base, int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Masks passwords with "•" whatever the platform style would use.
class PasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
} // namespace

// Draws three quarters of a ring whose gap turns clockwise. `phase` counts turns, so 0 and 1 look
// the same.
void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double phase)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // 11% of the shorter side, but at least 1.5: a 20 px rect gets 2.2, a 12 px one gets 1.5
    // instead of 1.32.
    const double stroke = std::max(1.5, std::min(rect.width(), rect.height()) * 0.11);
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so half the stroke comes off each side to keep the arc inside
    // `rect`.
    const QRectF arc = rect.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // minus turns the start clockwise: phase 0.25 gives -1440, which is 90 degrees on, at six
    // o'clock.
    const int start = static_cast<int>(-phase * 360 * 16);
    painter.drawArc(arc, start, 270 * 16);
    painter.restore();
}

// ---- Label

Label::Label(const Text &text, ColorRole role, int pixelSize, QFont::Weight weight, QWidget *parent)
    : QLabel(parent), _role(role)
{
    // Shows markup characters as they are; QLabel's default would look at the text and might
    // render it as rich text.
    setTextFormat(Qt::PlainText);
    setFont(sized(font(), pixelSize, weight));
    setText(text);
}

void Label::setText(const Text &text)
{
    // The base setter is named in full: a plain setText here would bind again and call itself
    // without end.
    bindText(this, text, [this](const QString &shown) { QLabel::setText(shown); });
}

void Label::setRole(ColorRole role, double opacity)
{
    _role = role;
    _opacity = opacity;
    update();
}

// A set override wins over role and opacity and stays the same through theme changes. An empty
// optional brings the role back.
void Label::setColorOverride(std::optional<QColor> color)
{
    _override = color;
    update();
}

void Label::setElide(bool elide)
{
    _elide = elide;
    // Elided text is a single line, so the wrap goes off. Clearing the elide does not bring back a
    // wrap that was lost this way; it has to be set again.
    setWordWrap(!elide && wordWrap());
    update();
}

QColor Label::textColor() const
{
    return _override ? *_override : roleColor(_role, _opacity);
}

// 0 means no limit, and a negative count becomes 0. A limit needs wrapped text, so it turns the
// wrap on; going back to 0 leaves the wrap on.
void Label::setMaxLines(int lines)
{
    _maxLines = std::max(0, lines);
    setWordWrap(_maxLines > 0 || wordWrap());
    updateGeometry();
    update();
}

int Label::heightForWidth(int width) const
{
    const int natural = QLabel::heightForWidth(width);
    if (_maxLines <= 0)
        return natural;
    const QMargins m = contentsMargins();
    // The smaller of the two heights, so short texts get no empty lines: at a line spacing of 17
    // and a limit of 2, a natural height of 68 becomes 34, while 17 stays 17 (margins left aside).
    return std::min(natural, fontMetrics().lineSpacing() * _maxLines + m.top() + m.bottom());
}

void Label::setLineHeight(double factor)
{
    _lineHeight = factor;
    updateGeometry();
    update();
}

// A line height replaces just the height of the hint: factor 1.5 at 13 px is 19.5, rounded up to
// 20, plus the margins. The width stays that of QLabel.
QSize Label::sizeHint() const
{
    QSize size = QLabel::sizeHint();
    if (_lineHeight)
        size.setHeight(static_cast<int>(std::ceil(*_lineHeight * font().pixelSize())) + contentsMargins().top() +
                       contentsMargins().bottom());
    return size;
}

QSize Label::minimumSizeHint() const
{
    // With a line height set, a layout may not squeeze the label below its full hint, in height or
    // in width.
    return _lineHeight ? sizeHint() : QLabel::minimumSizeHint();
}

// Gathers what decides the look of the text in one place. paintEvent and shownLines both start
// from it, so the reported lines are worked out from the same data as the painted ones.
DrawnText Label::textAsDrawn() const
{
    DrawnText drawn;
    drawn.text = text();
    drawn.font = font();
    drawn.room = contentsRect();
    drawn.flags = static_cast<int>(alignment());
    drawn.elide = _elide;
    drawn.maxLines = _maxLines;
    drawn.cutAllowed = _cutAllowed;
    // With a line limit the wrapping is described by maxLines, so the flag is added just for
    // wrapped text without a limit.
    if (_maxLines == 0 && wordWrap())
        drawn.flags |= Qt::TextWordWrap;
    if (_lineHeight && !wordWrap()) {
        // The box centred in the label, the baseline where the font's ascent
        // puts it in the box scaled to the line height.
        const QFontMetricsF metrics(font());
        const double box = *_lineHeight * font().pixelSize();
        const double top = (drawn.room.height() - box) / 2;
        // Measured from the top of the room. For a room 30 high, a 20 px font and factor 1.2, the
        // box is 24 and top is 3; with ascent 15 and descent 5 the baseline lies at 3 + 24 * 15 /
        // 20 = 21.
        drawn.baseline = top + box * metrics.ascent() / (metrics.ascent() + metrics.descent());
    }
    return drawn;
}

QStringList Label::shownLines() const
{
    return kit::shownLines(textAsDrawn());
}

// Takes the place of QLabel's painting, which is not called: the colour comes from textColor(),
// not from the palette.
void Label::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(textColor());
    paintDrawnText(painter, textAsDrawn());
}

// ---- IconView

IconView::IconView(std::string name, int size, ColorRole role, QWidget *parent)
    : QWidget(parent), _name(std::move(name)), _size(size), _role(role)
{
    setFixedSize(size, size);
    // Clicks pass through to the widget beneath, so an icon inside a row does not take them away
    // from it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(std::string name)
{
    _name = std::move(name);
    update();
}

void IconView::setRole(ColorRole role, double opacity)
{
    _role = role;
    _opacity = opacity;
    update();
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintIcon(painter, rect(), _name, roleColor(_role, _opacity));
}

// ---- Spinner

Spinner::Spinner(int size, ColorRole role, QWidget *parent)
    : QWidget(parent), _size(size), _role(role), _turn(900ms, this)
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // update() has several overloads; qOverload picks the one without arguments.
    connect(&_turn, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    // Turns from construction on, one round in 900 ms, with no call needed to start it.
    _turn.repeat();
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintSpinner(painter, QRectF(rect()).adjusted(1, 1, -1, -1), _color ? *_color : roleColor(_role), _turn.value());
}

// ---- Card

Card::Card(QWidget *parent) : QWidget(parent), _body(new QVBoxLayout(this))
{
    _body->setContentsMargins(16, 16, 16, 16);
    _body->setSpacing(10);
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colors().divider, 1));
    painter.setBrush(colors().surface);
    // The half-pixel inset puts the 1 px border on the middle of a pixel row. On whole coordinates
    // it would spread over two rows, and the outer one would be cut off at the widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// ---- Input

namespace {

// Shared by all buttons of the process: true after a key event, false after a press of mouse,
// finger or pen. It starts as false, so focus given before the first key shows no ring.
bool lastInputKeyboard = false;

class InputFollower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        // A key that triggers a shortcut may not arrive as a KeyPress, so the two shortcut events
        // count as keyboard input too.
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
            lastInputKeyboard = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            lastInputKeyboard = false;
            break;
        default:
            break;
        }
        // The base class returns false, so the filter just watches and the event goes on to its
        // receiver.
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void followInput()
{
    // Each Button constructor calls this, but one filter serves them all. It is a child of the
    // application, and the QPointer turns null when it is destroyed, so a later application gets a
    // new one. Without an application nothing happens and the next call tries again.
    static QPointer<InputFollower> follower;
    if (follower || !qApp)
        return;
    follower = new InputFollower(qApp);
    qApp->installEventFilter(follower);
}

bool lastInputWasKeyboard()
{
    return lastInputKeyboard;
}

// The reason alone is not enough: code that moves the focus along the tab chain also reports a Tab
// reason. After a mouse click such a move counts as pointer work here, and no ring appears.
bool isKeyboardFocus(Qt::FocusReason reason)
{
    const bool byKeys =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    return byKeys && lastInputKeyboard;
}

// ---- Button

Button::Button(const Text &text, QWidget *parent) : QAbstractButton(parent), _spin(900ms, this)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    followInput();
    // Subclasses paint the spinner themselves from spinnerPhase(); this repaints them at each step
    // of it.
    connect(&_spin, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
}

void Button::setText(const Text &text)
{
    bindText(this, text, [this](const QString &shown) {
        QAbstractButton::setText(shown);
        // Several subclasses compute sizeHint from text(), so a longer translation needs a new
        // layout or it would keep the old width.
        updateGeometry();
    });
}

// A busy button swallows presses and keys but stays enabled. Disabling it instead would make Qt
// take the focus away from it.
void Button::setBusy(bool busy)
{
    // Setting the same state again leaves a running spinner alone.
    if (busy == _busy)
        return;
    _busy = busy;
    if (busy)
        _spin.repeat();
    else
        _spin.stop();
    update();
}

void Button::mousePressEvent(QMouseEvent *event)
{
    // A click on the control that holds the focus from the keys: the user
    // works with the pointer now, and the ring goes.
    if (_keyboardFocus) {
        _keyboardFocus = false;
        update();
    }
    // Comes after the ring is cleared, so that the ring also goes on a busy button. Accepting the
    // event keeps the press from travelling on to the parent widget.
    if (_busy) {
        event->accept();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void Button::mouseReleaseEvent(QMouseEvent *event)
{
    if (_busy) {
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void Button::keyPressEvent(QKeyEvent *event)
{
    if (_busy) {
        event->accept();
        return;
    }
    // These keys click on the press, and a key held down clicks once because its repeats are
    // dropped. Space, and combinations with a modifier, go on to QAbstractButton.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// QAbstractButton clicks when Space is released, so releases have to be stopped while busy as well
// as presses.
void Button::keyReleaseEvent(QKeyEvent *event)
{
    if (_busy) {
        event->accept();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

// The ring is decided at the moment the focus arrives. A later key press on the focused button
// does not switch it on, while a mouse press switches it off.
void Button::focusInEvent(QFocusEvent *event)
{
    // A window that comes back to the front keeps the focus as it was.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        _keyboardFocus = isKeyboardFocus(event->reason());
    QAbstractButton::focusInEvent(event);
    update();
}

void Button::focusOutEvent(QFocusEvent *event)
{
    // Leaves out the same two reasons as focusInEvent. If a popup or a window switch cleared the
    // flag here, the ring would not come back, since focusInEvent does not set it again for them.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        _keyboardFocus = false;
    QAbstractButton::focusOutEvent(event);
    update();
}

void Button::paintFocusRingIfFocused(QPainter &painter, const QRectF &shape, double radius) const
{
    if (showsFocusRing())
        paintFocusRing(painter, shape, radius);
}

// Empty while busy, because the spinner stands in place of the text; a subclass that builds
// drawnTexts on this then reports no text either.
std::vector<DrawnText> Button::labelText(const QRectF &room, int flags) const
{
    if (isBusy())
        return {};
    return {drawnText(text(), font(), room, flags)};
}

// Two strokes that touch. The outer one is 2.5 wide and centred at 1.25, so it covers 0 to 2.5 px
// from the edge; the inner one is 1.5 wide at 3.25 and covers 2.5 to 4. Radii shrink by the same
// insets to stay parallel: 12 becomes 10.75 and 8.75. The lower bound of 0 serves shapes with a
// small radius.
void paintFocusRing(QPainter &painter, const QRectF &shape, double radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(roleColor(ColorRole::primary), 2.5));
    painter.drawRoundedRect(shape.adjusted(1.25, 1.25, -1.25, -1.25), std::max(0.0, radius - 1.25),
                            std::max(0.0, radius - 1.25));
    painter.setPen(QPen(roleColor(ColorRole::surface), 1.5));
    painter.drawRoundedRect(shape.adjusted(3.25, 3.25, -3.25, -3.25), std::max(0.0, radius - 3.25),
                            std::max(0.0, radius - 3.25));
    painter.restore();
}

void Button::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    // Subclasses choose colours by isEnabled() while painting, so the change has to lead to a
    // repaint.
    if (event->type() == QEvent::EnabledChange)
        update();
}

// ---- PrimaryButton

PrimaryButton::PrimaryButton(const Text &text, QWidget *parent) : Button(text, parent)
{
    setFont(sized(font(), 17, QFont::DemiBold));
    setMinimumHeight(50);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

std::vector<DrawnText> PrimaryButton::drawnTexts() const
{
    return labelText(rect());
}

void PrimaryButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dimmed = !isEnabled() || isBusy();
    // Disabled swaps the colour, busy thins it to 70%, and the two can apply together.
    QColor fill = isEnabled() ? roleColor(ColorRole::primary) : roleColor(ColorRole::textMuted);
    if (isBusy())
        fill = withOpacity(fill, 0.7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    const QColor onFill = roleColor(ColorRole::surface);
    // Returns before the text and the focus ring, so neither is drawn while the spinner turns.
    // OutlinedButton and PillButton do the same.
    if (isBusy()) {
        const QRectF spinner(width() / 2.0 - 10, height() / 2.0 - 10, 20, 20);
        paintSpinner(painter, spinner, onFill, spinnerPhase());
        return;
    }
    painter.setPen(dimmed ? withOpacity(onFill, 0.9) : onFill);
    paintDrawnTexts(painter, *this);
    paintFocusRingIfFocused(painter, rect(), 12);
}

// ---- OutlinedButton

OutlinedButton::OutlinedButton(const Text &text, QWidget *parent) : Button(text, parent)
{
    setFont(sized(font(), 13, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize OutlinedButton::sizeHint() const
{
    // 12 px of room on either side of the text: a 60 px text gives a button of 84 by 28.
    return QSize(fontMetrics().horizontalAdvance(text()) + 24, 28);
}

std::vector<DrawnText> OutlinedButton::drawnTexts() const
{
    return labelText(rect());
}

void OutlinedButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = isEnabled() ? roleColor(ColorRole::primary) : roleColor(ColorRole::textMuted);
    painter.setPen(QPen(color, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (isBusy()) {
        paintSpinner(painter, QRectF(width() / 2.0 - 7, height() / 2.0 - 7, 14, 14), color, spinnerPhase());
        return;
    }
    painter.setPen(color);
    paintDrawnTexts(painter, *this);
    paintFocusRingIfFocused(painter, rect(), 8);
}

// ---- PillButton

PillButton::PillButton(const Text &text, QWidget *parent)
    : Button(text, parent), _from{{ColorRole::primary}, {ColorRole::primary}, {ColorRole::surface}}, _to(_from),
      _change(200ms, this)
{
    setFont(sized(font(), 15, QFont::DemiBold));
    // 1 stands for a finished change: shownColors then gives the colours of _to.
    _change.setValue(1);
    connect(&_change, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
}

void PillButton::setPillStyle(const PillStyle &style, bool animate)
{
    // Setting the current target again does nothing, with one exception: a call without animation
    // while the change is still running goes on and jumps to its end.
    if (style == _to && (animate || !_change.isAnimating()))
        return;
    // The change runs between roles, so that a theme blend at the same time
    // moves both ends. A change that interrupts another starts from the
    // colours shown at that moment.
    if (animate && _change.isAnimating())
        _frozenFrom = shownColors();
    else
        _frozenFrom.reset();
    // Has to come after shownColors() above, which still needs the old pair to work out the
    // colours on screen.
    _from = _to;
    _to = style;
    if (animate)
        _change.forward(0.0);
    else
        _change.setValue(1);
    update();
}

// Value 0 gives the start and 1 the target. If a change from A to B is interrupted half way by C,
// the new one starts from the mixed colour and not from B, so nothing jumps. A frozen start is
// made of fixed colours, while roles are resolved anew at each call.
PillColors PillButton::shownColors() const
{
    const double t = _change.value();
    const PillColors from =
        _frozenFrom ? *_frozenFrom : PillColors{_from.fill.resolve(), _from.border.resolve(), _from.text.resolve()};
    return PillColors{lerpColor(from.fill, _to.fill.resolve(), t), lerpColor(from.border, _to.border.resolve(), t),
                      lerpColor(from.text, _to.text.resolve(), t)};
}

QSize PillButton::sizeHint() const
{
    // 20 px on either side of the text, but at least 96 in all: a text of 50 gives 96, one of 70
    // gives 110.
    return QSize(std::max(96, fontMetrics().horizontalAdvance(text()) + 40), 44);
}

std::vector<DrawnText> PillButton::drawnTexts() const
{
    return labelText(rect());
}

void PillButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const PillColors style = shownColors();
    // Half of the 1.5 px border comes off each side, so the stroke stays inside the widget. The
    // radius of half the height turns both ends into half circles.
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    painter.setPen(QPen(style.border, 1.5));
    painter.setBrush(style.fill);
    painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    if (isBusy()) {
        // A 72 × 20 activity area in place of the text.
        const QRectF area(width() / 2.0 - 10, height() / 2.0 - 10, 20, 20);
        paintSpinner(painter, area, style.text, spinnerPhase());
        return;
    }
    painter.setPen(style.text);
    paintDrawnTexts(painter, *this);
    paintFocusRingIfFocused(painter, rect(), height() / 2.0);
}

// ---- LinkButton

LinkButton::LinkButton(const Text &text, ColorRole role, std::string icon, QWidget *parent)
    : Button(text, parent), _role(role), _icon(std::move(icon))
{
    setFont(sized(font(), 14, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const
{
    // 18 px of icon and a 4 px gap. drawnTexts shifts the text by the same 22, so the two have to
    // change together.
    const int iconWidth = _icon.empty() ? 0 : 22;
    return QSize(fontMetrics().horizontalAdvance(text()) + iconWidth + 4, 28);
}

// Built without labelText, which is empty while busy: a link keeps its text in that state and
// reports it.
std::vector<DrawnText> LinkButton::drawnTexts() const
{
    const int x = _icon.empty() ? 0 : 22;
    return {drawnText(text(), font(), QRectF(rect().adjusted(x, 0, 0, 0)), Qt::AlignVCenter | Qt::AlignLeft)};
}

void LinkButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // With no spinner to show, a busy link looks the same as a disabled one.
    const QColor color = isEnabled() && !isBusy() ? roleColor(_role) : roleColor(ColorRole::textMuted);
    if (!_icon.empty())
        paintIcon(painter, QRectF(0, (height() - 18) / 2.0, 18, 18), _icon, color);
    painter.setPen(color);
    // Its text, also while busy (a link shows no spinner).
    for (const DrawnText &text : drawnTexts())
        paintDrawnText(painter, text);
    paintFocusRingIfFocused(painter, rect(), 6);
}

// ---- Switch

Switch::Switch(QWidget *parent) : Button(QString(), parent), _slide(150ms, this)
{
    setCheckable(true);
    setFixedSize(51, 31);
    connect(&_slide, &AnimationController::valueChanged, this, qOverload<>(&QWidget::update));
    // Follows the toggled signal, so a click and a setChecked() from code slide alike. Qt does not
    // send it when the state stays the same.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        if (on)
            _slide.forward();
        else
            _slide.reverse();
    });
}

void Switch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The knob and the track colour share this eased value, so they arrive together.
    const double t = Curves::easeInOut.transform(_slide.value());
    QColor track = lerpColor(roleColor(ColorRole::divider), roleColor(ColorRole::secondary), t);
    if (!isEnabled())
        track = withOpacity(track, 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    // The knob keeps 2 px to the edges. At 51 by 31 its diameter is 27, and x runs from 2 to 22,
    // which leaves 2 px on the right when switched on.
    const double d = height() - 4;
    const double x = 2 + t * (width() - d - 4);
    // A faint disc one pixel lower, painted before the knob, stays visible as a thin shadow under
    // it.
    painter.setBrush(QColor(0, 0, 0, 30));
    painter.drawEllipse(QRectF(x, 3, d, d));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, 2, d, d));
    paintFocusRingIfFocused(painter, rect(), height() / 2.0);
}

// ---- Tag

Tag::Tag(const Text &text, bool active, QWidget *parent) : QWidget(parent), _active(active)
{
    setFont(sized(font(), 11, QFont::Medium));
    setFixedHeight(20);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(text);
}

void Tag::setActive(bool active)
{
    _active = active;
    update();
}

void Tag::setText(const Text &text)
{
    // A plain QWidget has no text, so the string is kept in _text for sizeHint and drawnTexts.
    // Both the size and the picture depend on it, hence the two calls.
    bindText(this, text, [this](const QString &shown) {
        _text = shown;
        updateGeometry();
        update();
    });
}

QSize Tag::sizeHint() const
{
    // 7 px on either side of the text; the height repeats the fixed height set in the constructor.
    return QSize(fontMetrics().horizontalAdvance(_text) + 14, 20);
}

void Tag::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One colour serves the whole tag: full for the text, 60% for the border and 8% for the fill.
    const QColor color = _active ? roleColor(ColorRole::secondary) : roleColor(ColorRole::textMuted);
    painter.setPen(QPen(withOpacity(color, 0.6), 1));
    painter.setBrush(withOpacity(color, 0.08));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    painter.setPen(color);
    paintDrawnTexts(painter, *this);
}

std::vector<DrawnText> Tag::drawnTexts() const
{
    return {drawnText(_text, font(), QRectF(rect()), Qt::AlignCenter)};
}

// ---- Chip

Chip::Chip(const Text &text, QWidget *parent) : QWidget(parent)
{
    setFont(sized(font(), 12));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setText(text);
}

void Chip::setText(const Text &text)
{
    bindText(this, text, [this](const QString &shown) {
        _text = shown;
        updateGeometry();
        update();
    });
}

QSize Chip::sizeHint() const
{
    // 10 px on either side of the text. At a height of 24 the painted corners get a radius of 12,
    // which makes the ends round.
    return QSize(fontMetrics().horizontalAdvance(_text) + 20, 24);
}

void Chip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(roleColor(ColorRole::primary), 0.1));
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.setPen(roleColor(ColorRole::primary));
    paintDrawnTexts(painter, *this);
}

std::vector<DrawnText> Chip::drawnTexts() const
{
    return {drawnText(_text, font(), QRectF(rect()), Qt::AlignCenter)};
}

// ---- CheckCircle

CheckCircle::CheckCircle(State state, int size, QWidget *parent) : QWidget(parent), _state(state), _size(size)
{
    setFixedSize(size, size);
    // Displays a state and takes no clicks itself; the code around it has to call setState.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CheckCircle::setState(State state)
{
    _state = state;
    update();
}

void CheckCircle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without a default branch a compiler can warn when a State is added but not painted.
    // Unchecked and error share the muted colour, so the icon alone tells them apart.
    switch (_state) {
    case State::checked:
        paintIcon(painter, rect(), "check_circle", roleColor(ColorRole::secondary));
        break;
    case State::unchecked:
        paintIcon(painter, rect(), "radio_button_unchecked", roleColor(ColorRole::textMuted));
        break;
    case State::error:
        paintIcon(painter, rect(), "error_outline", roleColor(ColorRole::textMuted));
        break;
    }
}

// ---- CheckSquare

CheckSquare::CheckSquare(bool checked, int size, QWidget *parent) : QWidget(parent), _checked(checked), _size(size)
{
    setFixedSize(size, size);
    // Like CheckCircle it lets clicks through to its parent and changes by setChecked alone.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CheckSquare::setChecked(bool checked)
{
    _checked = checked;
    update();
}

void CheckSquare::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintIcon(painter, rect(), _checked ? "check_box" : "check_box_outline_blank",
              _checked ? roleColor(ColorRole::primary) : roleColor(ColorRole::textMuted));
}

// ---- TextField

TextField::TextField(std::string icon, const Text &placeholder, bool password, QWidget *parent)
    : QWidget(parent), _icon(new IconView(std::move(icon), 22, ColorRole::textMuted)), _edit(new QLineEdit)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(12);
    row->addWidget(_icon);
    row->addWidget(_edit, 1);
    _edit->setFrame(false);
    // Bound to the edit and not to the field: the hook is a child of _edit and goes with it, so it
    // does not outlast the pointer it captured.
    bindText(_edit, placeholder, [edit = _edit](const QString &shown) { edit->setPlaceholderText(shown); });
    // Turns off the focus frame that macOS would draw around the bare edit inside the row.
    _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _edit->setFont(sized(font(), 16));
    // The line edit paints no background of its own: the field's row shows through.
    _edit->setAutoFillBackground(false);
    if (password) {
        auto *style = new PasswordStyle();
        // QWidget::setStyle does not take ownership, so the style becomes a child of the edit and
        // is deleted with it.
        style->setParent(_edit);
        _edit->setStyle(style);
        _edit->setEchoMode(QLineEdit::Password);
    }
    setMinimumHeight(52);
    connect(_edit, &QLineEdit::returnPressed, this, &TextField::submitted);
    onThemeChange(this, [this] { applyColors(); });
}

void TextField::applyColors()
{
    // The edit's palette follows the theme: text and placeholder by role.
    QPalette palette = _edit->palette();
    // The palette was copied from the edit, so the roles not named here keep their values.
    palette.setColor(QPalette::Text, roleColor(ColorRole::textPrimary));
    palette.setColor(QPalette::PlaceholderText, roleColor(ColorRole::textMuted));
    palette.setColor(QPalette::Base, Qt::transparent);
    // The selection is a 30% tint and not a solid fill, so selected text stays readable in its
    // normal colour.
    palette.setColor(QPalette::Highlight, roleColor(ColorRole::primary, 0.3));
    palette.setColor(QPalette::HighlightedText, roleColor(ColorRole::textPrimary));
    _edit->setPalette(palette);
}

// ---- SettingsRow

SettingsRow::SettingsRow(std::string icon, const Text &title, const Text &description, QWidget *trailing,
                         QWidget *parent)
    : Button(QString(), parent), _title(new Label({}, ColorRole::textPrimary, 17)),
      _description(new Label({}, ColorRole::textMuted, 13)), _trailing(trailing)
{
    // As tall as its wrapped texts need at its width (a button's fixed height
    // would cut a description of several lines).
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    row->addWidget(new IconView(std::move(icon), 22, ColorRole::textMuted), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(_title);
    _description->setWordWrap(true);
    texts->addWidget(_description);
    setTitle(title);
    setDescription(description);
    row->addLayout(texts, 1);
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    // A row whose trailing control takes the taps leaves the keyboard to it too.
    if (trailing && qobject_cast<QAbstractButton *>(trailing)) {
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
    }
}

void SettingsRow::setShowDivider(bool show)
{
    _divider = show;
    update();
}

void SettingsRow::setTitle(const Text &title)
{
    // The button's own text is not painted by the row, but it is what accessibility tools read as
    // the row's name. The label is set through QLabel because Label::setText would bind the same
    // widget to a fixed text and end this binding: the title would follow one language change and
    // no more.
    bindText(_title, title, [this](const QString &shown) {
        QAbstractButton::setText(shown);
        _title->QLabel::setText(shown);
    });
}

void SettingsRow::setDescription(const Text &description)
{
    bindText(_description, description, [this](const QString &shown) {
        _description->QLabel::setText(shown);
        // An empty description is hidden, so the layout gives it neither a line nor the spacing
        // above it.
        _description->setVisible(!shown.isEmpty());
    });
}

void SettingsRow::mousePressEvent(QMouseEvent *event)
{
    // Rows with a switch react on the switch only.
    if (_trailing && qobject_cast<QAbstractButton *>(_trailing)) {
        // The base class does not see the press, so the row does not go down and no click follows
        // from the mouse. Ignoring it lets the event travel on to the parent.
        event->ignore();
        return;
    }
    Button::mousePressEvent(event);
}

// Title and description are child labels that paint themselves; the row adds just the divider and
// the ring.
void SettingsRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (_divider) {
        painter.setPen(QPen(colors().divider, 1));
        // Starts where the texts do: 16 of margin, 22 of icon and 12 of spacing make 50.
        painter.drawLine(QPointF(50, height() - 0.5), QPointF(width(), height() - 0.5));
    }
    paintFocusRingIfFocused(painter, QRectF(rect()).adjusted(2, 2, -2, -2), 8);
}

// ---- OptionRow

OptionRow::OptionRow(const Text &label, bool current, QWidget *parent) : Button(label, parent), _current(current)
{
    setFont(sized(font(), 16));
    setMinimumHeight(52);
}

std::vector<DrawnText> OptionRow::drawnTexts() const
{
    // The 56 px on the right hold the check mark with its 24 px margin and an 8 px gap. In a row
    // 300 wide the text ends at 244 and the mark runs from 252 to 276. The room is kept whether or
    // not the row is current, so texts line up across rows.
    return {drawnText(text(), font(), QRectF(rect().adjusted(24, 0, -56, 0)), Qt::AlignVCenter | Qt::AlignLeft)};
}

void OptionRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Tints the row for as long as it is held down.
    if (isDown())
        painter.fillRect(rect(), withOpacity(colors().textPrimary, 0.05));
    painter.setPen(roleColor(ColorRole::textPrimary));
    paintDrawnTexts(painter, *this);
    if (_current)
        paintIcon(painter, QRectF(width() - 24 - 24, (height() - 24) / 2.0, 24, 24), "check",
                  roleColor(ColorRole::secondary));
    paintFocusRingIfFocused(painter, QRectF(rect()).adjusted(4, 2, -4, -2), 8);
}

// ---- ProgressBar

ProgressBar::ProgressBar(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::setValue(double value)
{
    // Values outside the range are pulled to its nearer end, so the filled part does not grow past
    // the track.
    _value = std::clamp(value, 0.0, 1.0);
    update();
}

void ProgressBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors().divider);
    const double r = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), r, r);
    if (_value > 0) {
        painter.setBrush(colors().primary);
        // Not narrower than the bar is high, so a small value still shows as a full dot: at a
        // width of 200 and a value of 0.01 the fill is 6 px and not 2. At 0 nothing is filled.
        painter.drawRoundedRect(QRectF(0, 0, std::max(height() * 1.0, width() * _value), height()), r, r);
    }
}

// ---- desktopAppBar

namespace {
// Keeps the role and not a finished colour, and resolves it at each paint, so the bar moves along
// with a theme change.
class AppBar : public QWidget {
public:
    AppBar(RoleColor background, QWidget *parent) : QWidget(parent), _background(background) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), _background.resolve());
    }

private:
    RoleColor _background;
};
} // namespace

// The layout makes `leading`, the title and the actions children of the bar, so they are deleted
// with it. `leading` may be null; the title then starts at the 8 px margin.
QWidget *desktopAppBar(RoleColor background, QWidget *leading, const Text &title, const QList<QWidget *> &actions,
                       QWidget *parent)
{
    auto *bar = new AppBar(background, parent);
    bar->setFixedHeight(56);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    if (leading)
        row->addWidget(leading, 0, Qt::AlignVCenter);
    auto *titleLabel = new Label(title, ColorRole::textPrimary, 17, QFont::DemiBold);
    // A name by which findChild can reach the title, as the function returns just the bar.
    titleLabel->setObjectName(QStringLiteral("appBarTitle"));
    // The only item with a stretch: the title takes the spare width and so pushes the actions to
    // the right end.
    row->addWidget(titleLabel, 1, Qt::AlignVCenter);
    for (QWidget *action : actions)
        row->addWidget(action, 0, Qt::AlignVCenter);
    return bar;
}

} // namespace vorn::app::kit
