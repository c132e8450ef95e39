/*
 * Draws the rows of the node list and turns clicks on them into signals. The list passes a state
 * struct to a row's apply(), which stores it, sets the child widgets from it and ends in
 * setFrame(), where the selection outline and the tap lock are set. The whole state is applied at
 * each call, so one row object can be reused for another country or server. The chevron and the
 * speedometer take their own clicks, apart from the tap on the row around them.
 */
#include "app/screens/node_list_rows.h"

#include "app/kit/icons.h"
#include "app/kit/server_flag.h"
#include "app/kit/theme.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vorn::app {

namespace {
constexpr double kRowRadius = 12;
constexpr int kSmallSpinner = 14;
// Server rows sit indented under their country.
constexpr int kServerRowIndent = 16;

// Mouse events pass through the widget to the row beneath, so a click on a text counts as a tap on
// the row.
void setTransparent(QWidget *widget)
{
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}
} // namespace

void showSpinner(kit::Spinner *spinner, bool shown)
{
    spinner->setVisible(shown);
    spinner->controller().setMuted(!shown);
}

// ---- NodeIconButton

NodeIconButton::NodeIconButton(std::string icon, int iconSize, QWidget *parent)
    : kit::Button(QString(), parent), _icon(std::move(icon)), _iconSize(iconSize)
{
    setFixedSize(28, 28);
}

void NodeIconButton::setIcon(std::string icon)
{
    _icon = std::move(icon);
    update();
}

void NodeIconButton::setRole(kit::ColorRole role)
{
    _role = role;
    update();
}

// Icon and spinner are centred separately because their sizes differ: in the 28 px button an 18 px
// icon starts at (28 - 18) / 2 = 5 and the 14 px spinner at 7.
void NodeIconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor color = kit::roleColor(_role);
    const QRectF centre((width() - _iconSize) / 2.0, (height() - _iconSize) / 2.0, _iconSize, _iconSize);
    if (isBusy()) {
        const QRectF spin((width() - kSmallSpinner) / 2.0, (height() - kSmallSpinner) / 2.0, kSmallSpinner,
                          kSmallSpinner);
        kit::paintSpinner(painter, spin, color, spinnerPhase());
    } else {
        kit::paintIcon(painter, centre, _icon, color);
    }
    paintFocusRingIfFocused(painter, rect(), height() / 2.0);
}

// ---- NodeListHeader

NodeListHeader::NodeListHeader(QWidget *parent)
    : QWidget(parent), _title(new kit::Label(QString(), kit::ColorRole::textSecondary, 13, QFont::Medium, this)),
      _button(new kit::LinkButton(QString(), kit::ColorRole::secondary, {}, this))
{
    _button->setObjectName(QStringLiteral("nodeListTestButton"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(_title, 1);
    row->addWidget(_button);
    connect(_button, &QAbstractButton::clicked, this, &NodeListHeader::testRequested);
}

void NodeListHeader::apply(const QString &title, const QString &buttonText, bool testing, bool busy)
{
    _title->setText(title);
    // The texts are compared first so that an unchanged caption asks for no new layout; a changed
    // one can alter the button's width, hence updateGeometry().
    if (_button->text() != buttonText) {
        _button->setText(buttonText);
        _button->updateGeometry();
    }
    // Dimmed and inert while a test runs or the connection is busy.
    _button->setEnabled(!testing && !busy);
}

// ---- NodeListRow

NodeListRow::NodeListRow(QWidget *parent) : kit::TapArea(parent) {}

// The apply() of the derived rows ends here. The repaint is needed because the selection changes
// the painted frame, which no child widget draws.
void NodeListRow::setFrame(bool selected, bool busy)
{
    _selected = selected;
    setTapEnabled(!busy);
    update();
}

void NodeListRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = kit::roleColor(_selected ? kit::ColorRole::secondary : kit::ColorRole::divider);
    const QColor fill = _selected ? withOpacity(kit::roleColor(kit::ColorRole::secondary), 0.06)
                                  : kit::roleColor(kit::ColorRole::surface);
    // The pen is centred on the outline, so the 0.75 inset below, half of the widest pen of 1.5,
    // keeps the stroke from being cut at the edge.
    painter.setPen(QPen(border, _selected ? 1.5 : 1));
    painter.setBrush(fill);
    // The frame lies inside the contents margins (a server row's indent).
    painter.drawRoundedRect(QRectF(contentsRect()).adjusted(0.75, 0.75, -0.75, -0.75), kRowRadius, kRowRadius);
}

// ---- NodeCountryRow

NodeCountryRow::NodeCountryRow(QWidget *parent)
    : NodeListRow(parent), _flag(new kit::ServerFlag(QString(), this)),
      _globe(new kit::IconView("public", 16, kit::ColorRole::textMuted, this)),
      _label(new kit::Label(QString(), kit::ColorRole::textPrimary, 15, QFont::Medium, this)),
      _count(new kit::Label(QString(), kit::ColorRole::textMuted, 12, QFont::Normal, this)),
      _latency(new kit::Label(QString(), kit::ColorRole::secondary, 12, QFont::Medium, this)),
      _probeSpinner(new kit::Spinner(kSmallSpinner, kit::ColorRole::secondary, this)),
      _switchSpinner(new kit::Spinner(kSmallSpinner, kit::ColorRole::secondary, this)),
      _chevron(new NodeIconButton("expand_more", 22, this))
{
    // The country's name on one line, cut with an ellipsis.
    _label->setElide(true);
    _label->setCutAllowed(true);
    // Ignored lets the layout make the label narrower than its text; with the stretch of 1 it
    // takes the width the other children leave.
    _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _globe->setFixedSize(24, 16);
    // The chevron is left out of this loop because it must receive its own clicks.
    for (QWidget *child : std::initializer_list<QWidget *>{_flag, _label, _count, _latency})
        setTransparent(child);
    _chevron->setObjectName(QStringLiteral("countryChevron"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(8);
    row->addWidget(_flag);
    row->addWidget(_globe);
    row->addWidget(_label, 1);
    row->addWidget(_count);
    row->addWidget(_probeSpinner);
    row->addWidget(_latency);
    row->addWidget(_switchSpinner);
    row->addWidget(_chevron);
    showSpinner(_probeSpinner, false);
    showSpinner(_switchSpinner, false);
    _latency->hide();
    connect(_chevron, &QAbstractButton::clicked, this, &NodeCountryRow::chevronTapped);
}

// The probe spinner, the latency and the switch spinner show just on a selected row, even if the
// state sets them for another one. Flag and globe share one place, and hasFlag decides which of
// them is visible.
void NodeCountryRow::apply(const NodeCountryRowState &state)
{
    _state = state;
    setFixedHeight(state.height);
    _flag->setCode(state.flagCode);
    _flag->setVisible(state.hasFlag);
    _globe->setVisible(!state.hasFlag);
    _flag->setOpacity(state.selected ? 1.0 : 0.55);
    _label->setText(state.label);
    _count->setText(state.count);
    showSpinner(_probeSpinner, state.selected && state.probing);
    _latency->setVisible(state.selected && !state.probing && state.latency.has_value());
    // Without a latency the text is emptied, so a reused row keeps no value of the country it
    // showed before.
    _latency->setText(state.latency.value_or(QString()));
    showSpinner(_switchSpinner, state.selected && state.switching);
    _chevron->setIcon(state.expanded ? "expand_less" : "expand_more");
    _chevron->setRole(state.selected ? kit::ColorRole::secondary : kit::ColorRole::textMuted);
    _chevron->setEnabled(!state.busy);
    setFrame(state.selected, state.busy);
}

// ---- NodeServerRow

NodeServerRow::NodeServerRow(QWidget *parent)
    : NodeListRow(parent), _label(new kit::Label(QString(), kit::ColorRole::textPrimary, 14, QFont::Normal, this)),
      _latency(new kit::Label(QString(), kit::ColorRole::textMuted, 12, QFont::Medium, this)),
      _test(new NodeIconButton("speed", 18, this)),
      _switchSpinner(new kit::Spinner(kSmallSpinner, kit::ColorRole::secondary, this))
{
    setCursor(Qt::PointingHandCursor);
    // Both the layout and the painted frame stay inside these margins, so the frame begins 16 px
    // from the left and the label at 16 + 14 = 30.
    setContentsMargins(kServerRowIndent, 0, 0, 0);
    // The node's label on one line, cut with an ellipsis.
    _label->setElide(true);
    _label->setCutAllowed(true);
    _label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTransparent(_label);
    setTransparent(_latency);
    _test->setObjectName(QStringLiteral("serverTestButton"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(8);
    row->addWidget(_label, 1);
    row->addWidget(_latency);
    row->addWidget(_test);
    row->addWidget(_switchSpinner);
    showSpinner(_switchSpinner, false);
    _latency->hide();
    connect(_test, &QAbstractButton::clicked, this, &NodeServerRow::testTapped);
}

void NodeServerRow::apply(const NodeServerRowState &state)
{
    // The list reads serverIndex() from this stored state when a tap arrives, so the row needs a
    // new state whenever the servers or their order change.
    _state = state;
    setFixedHeight(state.height);
    const kit::ColorRole role = state.selected ? kit::ColorRole::secondary : kit::ColorRole::textMuted;
    _label->setText(state.label);
    _label->setRole(state.selected ? kit::ColorRole::secondary : kit::ColorRole::textPrimary);
    _latency->setRole(role);
    // Unlike a country row, a server row shows its latency without being selected.
    _latency->setVisible(state.latency.has_value() && !state.probing);
    _latency->setText(state.latency.value_or(QString()));
    _test->setRole(role);
    // A running test both turns the button into a spinner and disables it, so a second click
    // cannot ask for the same test again.
    _test->setBusy(state.probing);
    _test->setEnabled(!state.busy && !state.probing);
    showSpinner(_switchSpinner, state.selected && state.switching);
    setFrame(state.selected, state.busy);
}

} // namespace vorn::app
