// The common controls of the screens. Every control paints with colours of the
// current palette by role (kit::colors(), RoleColor), so a theme blend recolours
// it in place; every text is a kit::Text (app/kit/bindings.h), fixed or a
// function of the current language that the control reads again at each
// language change. Texts are plain text, never rich text.
//
//   Label            text in a colour role, size and weight; wraps or elides
//   IconView         a Material icon in a colour role
//   Spinner          a turning arc (busy indicator)
//   Card             surface panel, radius 16, hairline divider border; body()
//                    is its vertical layout (padding 16)
//   PrimaryButton    full-width filled button; setBusy() shows a spinner and
//                    ignores taps
//   OutlinedButton   small outlined button (primary colour)
//   PillButton       fully rounded button whose fill, border and text roles
//                    animate over 200 ms; busy shows a spinner
//   LinkButton       text (with an optional leading icon) in a colour role
//   Switch           on/off switch, secondary colour when on
//   Tag              small framed label, secondary when active, else muted
//   Chip             small rounded filled label
//   CheckCircle      filled check circle / empty circle / error circle
//   CheckSquare      ticked or empty square
//   TextField        leading icon + line edit with placeholder; password mode
//                    masks with "•"
//   SettingsRow      icon, title, description, trailing widget, divider
//   OptionRow        label with a trailing check mark on the current option
//   ProgressBar      a rounded bar filled to 0..1 in the primary colour
//   desktopAppBar()  the app bar of pages pushed over the main screen
#pragma once

#include "app/kit/animation.h"
#include "app/kit/bindings.h"
#include "app/kit/drawn_text.h"
#include "app/kit/theme.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <string>

namespace vorn::app::kit {

// A spinner arc at `phase` (0..1 of a turn).
void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double phase);

class Label : public QLabel, public DrawnTextSource {
    Q_OBJECT
public:
    explicit Label(const Text &text = {}, ColorRole role = ColorRole::textPrimary, int pixelSize = 14,
                   QFont::Weight weight = QFont::Normal, QWidget *parent = nullptr);
    // A fixed text, or one that follows the language (replaces the earlier one).
    void setText(const Text &text);
    void setRole(ColorRole role, double opacity = 1.0);
    // A fixed colour instead of the role (the expired date in error red).
    void setColorOverride(std::optional<QColor> color);
    // Single line cut with an ellipsis.
    void setElide(bool elide);
    bool elides() const { return _elide; }
    // Wrapped onto at most this many lines, the last cut with an ellipsis (0: no limit).
    void setMaxLines(int lines);
    int maxLines() const { return _maxLines; }
    // The screen asks for the cut with an ellipsis (setElide, setMaxLines)
    // where the text does not fit: the layout check lets it pass. Elsewhere
    // the ellipsis only keeps a text that does not fit readable.
    void setCutAllowed(bool allowed) { _cutAllowed = allowed; }
    // One line in a line box of `factor` × the font's size, the font's ascent
    // and descent scaled to it (a text style's own height): the glyphs keep
    // their place in the box, also where it is lower than the font's line.
    void setLineHeight(double factor);
    // The lines as they are drawn at the label's width (wrapped, limited, cut).
    QStringList shownLines() const;
    QColor textColor() const;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    std::vector<DrawnText> drawnTexts() const override { return {textAsDrawn()}; }
    DrawnText textAsDrawn() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ColorRole _role;
    double _opacity = 1.0;
    std::optional<QColor> _override;
    bool _elide = false;
    int _maxLines = 0;
    bool _cutAllowed = false;
    std::optional<double> _lineHeight;
};

class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(std::string name, int size, ColorRole role = ColorRole::textMuted, QWidget *parent = nullptr);
    void setIcon(std::string name);
    void setRole(ColorRole role, double opacity = 1.0);
    const std::string &iconName() const { return _name; }
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::string _name;
    int _size;
    ColorRole _role;
    double _opacity = 1.0;
};

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 20, ColorRole role = ColorRole::primary, QWidget *parent = nullptr);
    void setRole(ColorRole role)
    {
        _role = role;
        update();
    }
    void setColor(std::optional<QColor> color)
    {
        _color = color;
        update();
    }
    QSize sizeHint() const override { return QSize(_size, _size); }
    AnimationController &controller() { return _turn; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _size;
    ColorRole _role;
    std::optional<QColor> _color;
    AnimationController _turn;
};

class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr);
    QVBoxLayout *body() const { return _body; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *_body;
};

// Whether the user's last input was a key (a key press or a shortcut) rather
// than a pointer (a press of the mouse, a touch, a pen). Qt hands the focus on
// by itself, with the Tab reason, when the focused widget is hidden or disabled
// (a page pushed over it, a control that turns busy); such focus counts as
// keyboard focus only when the user works with the keys.
bool lastInputWasKeyboard();
// Focus given for `reason` came from the keyboard: Tab, Shift+Tab or a
// shortcut, while the last input was a key.
bool isKeyboardFocus(Qt::FocusReason reason);
// Starts following the input of the application (once; the controls call it).
void followInput();

// Draws the keyboard focus ring along a shape of the rect with the corner
// radius: a ring in the primary colour with a thin surface-coloured ring inside
// it, so that it shows on filled and on plain controls alike.
void paintFocusRing(QPainter &painter, const QRectF &shape, double radius);

// Base of the painted controls that react to taps (buttons, switches, rows):
// a pointing cursor, a busy state that ignores taps, and the keyboard:
// Tab reaches it, Space and Return (or Enter) activate it, and while it holds
// the focus from the keyboard (Tab, Shift+Tab, a shortcut) showsFocusRing()
// is true; its paintEvent then ends with paintFocusRing(...) along its shape.
class Button : public QAbstractButton, public DrawnTextSource {
    Q_OBJECT
public:
    explicit Button(const Text &text, QWidget *parent = nullptr);
    // The texts it paints (none unless a control paints its text).
    std::vector<DrawnText> drawnTexts() const override { return {}; }
    // A fixed text, or one that follows the language (replaces the earlier one).
    void setText(const Text &text);
    bool isBusy() const { return _busy; }
    void setBusy(bool busy);
    // Enabled and not busy: a tap does something.
    bool isActive() const { return isEnabled() && !_busy; }
    bool showsFocusRing() const { return hasFocus() && _keyboardFocus; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    double spinnerPhase() const { return _spin.value(); }
    // Draws the ring when showsFocusRing().
    void paintFocusRingIfFocused(QPainter &painter, const QRectF &shape, double radius) const;
    // The button's text in the room with the flags; none while busy (a
    // spinner takes its place).
    std::vector<DrawnText> labelText(const QRectF &room, int flags = Qt::AlignCenter) const;

private:
    bool _busy = false;
    bool _keyboardFocus = false;
    AnimationController _spin;
};

class PrimaryButton : public Button {
    Q_OBJECT
public:
    explicit PrimaryButton(const Text &text, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(200, 50); }

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class OutlinedButton : public Button {
    Q_OBJECT
public:
    explicit OutlinedButton(const Text &text, QWidget *parent = nullptr);
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The pill's look by role: it follows a theme blend, also mid-animation.
struct PillStyle {
    RoleColor fill;
    RoleColor border;
    RoleColor text;
    friend bool operator==(const PillStyle &, const PillStyle &) = default;
};
// The pill's colours as painted now.
struct PillColors {
    QColor fill;
    QColor border;
    QColor text;
};

class PillButton : public Button {
    Q_OBJECT
public:
    explicit PillButton(const Text &text, QWidget *parent = nullptr);
    // Animates to the style over 200 ms (jumps when `animate` is false).
    void setPillStyle(const PillStyle &style, bool animate = true);
    PillColors shownColors() const;
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PillStyle _from;
    PillStyle _to;
    std::optional<PillColors> _frozenFrom;
    AnimationController _change;
};

class LinkButton : public Button {
    Q_OBJECT
public:
    LinkButton(const Text &text, ColorRole role = ColorRole::primary, std::string icon = {}, QWidget *parent = nullptr);
    void setRole(ColorRole role)
    {
        _role = role;
        update();
    }
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ColorRole _role;
    std::string _icon;
};

class Switch : public Button {
    Q_OBJECT
public:
    explicit Switch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(51, 31); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AnimationController _slide;
};

class Tag : public QWidget, public DrawnTextSource {
    Q_OBJECT
public:
    explicit Tag(const Text &text, bool active = false, QWidget *parent = nullptr);
    void setActive(bool active);
    void setText(const Text &text);
    const QString &text() const { return _text; }
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    bool _active;
};

class Chip : public QWidget, public DrawnTextSource {
    Q_OBJECT
public:
    explicit Chip(const Text &text, QWidget *parent = nullptr);
    void setText(const Text &text);
    const QString &text() const { return _text; }
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
};

class CheckCircle : public QWidget {
    Q_OBJECT
public:
    enum class State { unchecked, checked, error };
    explicit CheckCircle(State state = State::unchecked, int size = 22, QWidget *parent = nullptr);
    void setState(State state);
    State state() const { return _state; }
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    State _state;
    int _size;
};

class CheckSquare : public QWidget {
    Q_OBJECT
public:
    explicit CheckSquare(bool checked = false, int size = 22, QWidget *parent = nullptr);
    void setChecked(bool checked);
    bool isChecked() const { return _checked; }
    QSize sizeHint() const override { return QSize(_size, _size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _checked;
    int _size;
};

class TextField : public QWidget {
    Q_OBJECT
public:
    TextField(std::string icon, const Text &placeholder, bool password = false, QWidget *parent = nullptr);
    QLineEdit *lineEdit() const { return _edit; }
    QString text() const { return _edit->text(); }
    void setText(const QString &text) { _edit->setText(text); }
    QSize sizeHint() const override { return QSize(300, 52); }

signals:
    void submitted();

private:
    void applyColors();

    IconView *_icon;
    QLineEdit *_edit;
};

class SettingsRow : public Button {
    Q_OBJECT
public:
    // With a trailing widget that takes the taps (a switch), the row itself does not react.
    SettingsRow(std::string icon, const Text &title, const Text &description = {}, QWidget *trailing = nullptr,
                QWidget *parent = nullptr);
    void setShowDivider(bool show);
    void setTitle(const Text &title);
    void setDescription(const Text &description);
    QWidget *trailing() const { return _trailing; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    Label *_title;
    Label *_description;
    QWidget *_trailing;
    bool _divider = true;
};

class OptionRow : public Button {
    Q_OBJECT
public:
    OptionRow(const Text &label, bool current, QWidget *parent = nullptr);
    bool isCurrent() const { return _current; }
    QSize sizeHint() const override { return QSize(300, 52); }

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _current;
};

class ProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget *parent = nullptr);
    void setValue(double value);
    double value() const { return _value; }
    QSize sizeHint() const override { return QSize(200, 6); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _value = 0;
};

// The app bar of pushed pages: the background colour (by role, so that it
// follows a theme blend), the leading control (the page's back button), the
// title (bold, 17, object name "appBarTitle"), and the trailing actions.
QWidget *desktopAppBar(RoleColor background, QWidget *leading, const Text &title, const QList<QWidget *> &actions = {},
                       QWidget *parent = nullptr);

} // namespace vorn::app::kit
