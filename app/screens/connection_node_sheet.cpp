/*
 * Keeps a sheet of connection controls and the node list over a background and decides when it
 * opens or closes. MainScreenState becomes a plain set of fields; the host lays the sheet out from
 * them and hands them to the content, whose taps go back through callbacks. Drags, wheels and list
 * scrolls are first judged by pure functions that return a move, and the host then starts the
 * matching animation. The collapsed height ties the parts together: it sets the sheet's smallest
 * size, the background's height and the collapsed test, so it must agree with the heights fixed in
 * the content's constructor.
 */
#include "app/screens/connection_node_sheet.h"

#include "app/kit/draggable_sheet.h"
#include "app/kit/icons.h"
#include "app/kit/scroll_view.h"
#include "app/kit/server_flag.h"
#include "app/kit/shell.h"
#include "app/kit/tap_area.h"
#include "app/kit/theme.h"
#include "app/kit/wrap_layout.h"
#include "app/l10n_ext.h"
#include "app/main_screen_state.h"
#include "app/routing_rules.h"
#include "app/screens/node_selection_page.h"
#include "platform/async/task.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace vorn::app {

namespace node_sheet {

// Adds up the fixed heights of the content's constructor without measuring widgets, so a height
// changed there must be changed here too. Not compact with one tag row: 30.8 + 6 + 26 + 24 + 20 =
// 106.8 for the section, then 24 for the handle and 16 for the gap, 146.8 plus the inset.
double collapsedContentHeight(bool isCompact, bool showSystemProxyTag, bool showTunModeTag, double bottomInset,
                              std::optional<int> tagRows)
{
    const int tags = 1 + (showTunModeTag ? 1 : 0) + (showSystemProxyTag ? 1 : 0);
    // Without a measured row count, three tags are assumed to wrap into two rows and fewer to fit
    // in one. Two rows take 20 × 2 + 4 = 44.
    const int rows = tagRows.value_or(tags == 3 ? 2 : 1);
    const double tagBlock = 20.0 * rows + 4.0 * (rows - 1);
    const double statusLine = (isCompact ? 22 : 28) * 1.1;
    // The 24 here is the title line (18) with the 6 under it; the 26 is the server row. The 44 is
    // the button's height, which the section can't go below.
    const double block = std::max(44.0, statusLine + 6 + 26 + 24 + tagBlock);
    return block + 24 + 16 + bottomInset;
}

// Turns pixels into a fraction of the layout height: 146.8 in 800 gives about 0.18 before the
// clamp. A height of zero, as before the first layout, gives the default instead of a division by
// zero.
double collapsedSize(double contentHeight, double layoutHeight)
{
    if (layoutHeight > 0)
        return std::clamp(contentHeight / layoutHeight, kMinCollapsedSize, kMaxSize);
    return kDefaultCollapsedSize;
}

bool isExpanded(bool attached, bool hasScrollPosition, double size)
{
    return attached && hasScrollPosition && size >= kExpandedFrom;
}

// A sheet that is not attached or has no scroll position counts as collapsed, while isExpanded
// says false for it. Between the two limits both tests are false, so callers must not treat one as
// the opposite of the other.
bool isCollapsed(bool attached, bool hasScrollPosition, double size, std::optional<double> lastCollapsedSize)
{
    if (!attached || !hasScrollPosition)
        return true;
    return size <= lastCollapsedSize.value_or(kDefaultCollapsedSize) + kCollapsedTolerance;
}

// A missing offset counts as the top, and so does a rest of up to half a pixel.
bool scrollAtTop(std::optional<double> offset)
{
    return !offset || *offset <= 0.5;
}

// A wheel moves the sheet only from one of its ends. In between, or when an expanded sheet's list
// is not at its top, the answer is none and the wheel is left to the list.
Move pointerScrollOverSheet(bool collapsed, bool expanded, double delta, bool listAtTop)
{
    if (delta > 0 && collapsed)
        return Move::expand;
    if (delta < 0 && expanded && listAtTop)
        return Move::collapse;
    return Move::none;
}

Move pointerScrollOverBackground(bool collapsed, double delta)
{
    return delta > 0 && collapsed ? Move::expand : Move::none;
}

Move sheetScrollNote(bool collapsed, const ScrollNote &note, bool listAtTop)
{
    // Neither the kind nor the direction of the note matters here: whatever scroll the list
    // reports while the sheet is collapsed opens it.
    if (collapsed)
        return Move::expand;
    if (note.kind == ScrollNote::Kind::update && note.delta > 0 && listAtTop)
        return Move::collapse;
    if (note.kind == ScrollNote::Kind::overscroll && note.delta < 0 && listAtTop)
        return Move::collapse;
    return Move::none;
}

Move backgroundScrollNote(bool collapsed, const ScrollNote &note)
{
    // The note's kind is not looked at, so a drag past the end of the background opens the sheet
    // just as a real scroll does.
    return collapsed && note.delta > 0 ? Move::expand : Move::none;
}

// Dragging down (positive dy) makes the sheet smaller: size 0.5, dy 80 and a height of 800 give
// 0.4. The clamp needs collapsed to be no larger than kMaxSize, which collapsedSize ensures for a
// measured value.
double handleDragSize(double size, double dy, double layoutHeight, double collapsed)
{
    if (layoutHeight <= 0)
        return size;
    return std::clamp(size - dy / layoutHeight, collapsed, kMaxSize);
}

kit::PillStyle buttonLook(bool canToggleConnection, bool isConnected, bool isBusy)
{
    using kit::ColorRole;
    kit::PillStyle look;
    if (canToggleConnection && isConnected)
        look = {{ColorRole::surface}, {ColorRole::primary}, {ColorRole::primary}};
    else if (canToggleConnection)
        look = {{ColorRole::primary}, {ColorRole::primary}, {ColorRole::surface}};
    else
        look = {{ColorRole::textMuted, 0.35}, {ColorRole::textMuted, 0.35}, {ColorRole::textMuted}};
    // nodeSheetFieldsFor clears canToggleConnection while busy, so a busy button arrives here with
    // the muted look. Only its text colour is then replaced, by one that depends on the
    // connection.
    if (isBusy)
        look.text = {isConnected ? ColorRole::primary : ColorRole::surface};
    return look;
}

} // namespace node_sheet

ConnectionNodeSheetFields nodeSheetFieldsFor(const std::shared_ptr<MainScreenState> &controller, bool isCompact)
{
    ConnectionNodeSheetFields fields;
    const MainScreenState &state = *controller;
    fields.servers = state.appData().visibleServers();
    const int count = static_cast<int>(fields.servers.size());
    // The index counts within the visible servers. One outside that list, negative or too large,
    // falls back to 0; with an empty list it is also 0, so selectedServer and not the index tells
    // whether there is a server.
    fields.selectedServerIndex =
        state.selectedServerIndex() >= 0 && state.selectedServerIndex() < count ? state.selectedServerIndex() : 0;
    if (count > 0)
        fields.selectedServer = fields.servers[static_cast<size_t>(fields.selectedServerIndex)];
    fields.isConnected = state.isConnected();
    fields.isSwitchingNode = state.isSwitchingNode();
    fields.isBusy = state.isConnecting() || state.isSwitchingNode();
    // An expired service blocks connecting but not disconnecting, so a connection that is still up
    // can be ended.
    fields.canToggleConnection =
        fields.selectedServer && !fields.isBusy && (!state.appData().isExpired(state.service()) || state.isConnected());
    fields.proxyMode = state.proxyMode();
    fields.showTunModeTag = state.showsTunTag();
    fields.showSystemProxyTag = state.showsSystemProxyTag();
    // The callbacks are stored in the fields and may outlive the state. A weak pointer keeps them
    // from prolonging its life, and a call after it is gone does nothing.
    const std::weak_ptr<MainScreenState> weak = controller;
    fields.onSelectedServerIndexChanged = [weak](int index) {
        if (const auto c = weak.lock())
            c->_onSelectedServerIndexChanged(index);
    };
    fields.onToggleConnection = [weak](QString serverName) {
        if (const auto c = weak.lock())
            platform::detach(c->_toggleConnection(std::move(serverName)));
    };
    fields.isCompact = isCompact;
    return fields;
}

namespace {

constexpr double kPanelRadius = 24;

// The wheel's delta as the lists read it: positive when the content moves up.
double wheelDelta(const QWheelEvent *event)
{
    // Pixel deltas, which touchpads usually give, are used as they are apart from the sign. Qt
    // reports a positive value when scrolling up, the opposite of what the lists use.
    if (!event->pixelDelta().isNull())
        return -event->pixelDelta().y();
    // Qt gives 120 for one notch of a common wheel, so a notch towards the user (-120) becomes +1
    // × kWheelStep.
    return -event->angleDelta().y() / 120.0 * kit::ScrollView::kWheelStep;
}
constexpr int kShadowHeight = 14;

// The handle: a centred 40 × 4 bar; a tap toggles the sheet (its drags are
// taken by the sheet, which hands them to the host).
class SheetHandle : public kit::TapArea {
public:
    explicit SheetHandle(QWidget *parent) : kit::TapArea(parent)
    {
        // This height is the 24 that collapsedContentHeight counts for the handle. The bar is
        // drawn at y = 10 and is 4 high, which leaves 10 above and below it.
        setFixedHeight(24);
        setCursor(Qt::OpenHandCursor);
        setObjectName(QStringLiteral("sheetHandle"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kit::roleColor(kit::ColorRole::divider));
        painter.drawRoundedRect(QRectF((width() - 40) / 2.0, 10, 40, 4), 2, 2);
    }
};

// The soft shadow above the sheet's top edge.
class SheetShadow : public QWidget {
public:
    // The shadow lies over the background's lower edge, so mouse events must pass through it to
    // what is underneath.
    explicit SheetShadow(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fade(0, 0, 0, height());
        const QColor shade(0, 0, 0, kit::ThemeState::instance().isDark() ? 90 : 18);
        fade.setColorAt(0, withOpacity(shade, 0));
        fade.setColorAt(1, shade);
        QPainterPath top;
        // The shape reaches below the widget by the panel's radius, so its lower rounded corners
        // are clipped away and only the upper ones show.
        top.addRoundedRect(QRectF(rect()).adjusted(4, 0, -4, kPanelRadius), kPanelRadius, kPanelRadius);
        painter.fillPath(top, fade);
    }
};

} // namespace

// ---- ConnectionNodeSheet

ConnectionNodeSheet::ConnectionNodeSheet(kit::ScrollView *scroll, Callbacks callbacks, QWidget *parent)
    : QWidget(parent), _scroll(scroll), _callbacks(std::move(callbacks))
{
    setObjectName(QStringLiteral("connectionNodeSheet"));
    auto *fill = new QVBoxLayout(this);
    // One pixel at the left, top and right keeps the list off the border that paintEvent draws.
    // The bottom needs none, since the border there falls outside the widget.
    fill->setContentsMargins(1, 1, 1, 0);
    fill->addWidget(scroll);

    _column = new QWidget;
    auto *column = new QVBoxLayout(_column);
    column->setSpacing(0);

    auto *handle = new SheetHandle(_column);
    connect(handle, &kit::TapArea::tapped, this, [this] {
        if (_callbacks.onHandleTap)
            _callbacks.onHandleTap();
    });
    _handle = handle;
    column->addWidget(_handle);

    // The connection section; a tap on it outside the button expands a collapsed sheet.
    auto *section = new kit::TapArea(_column);
    section->setObjectName(QStringLiteral("connectionSection"));
    section->setCursor(Qt::ArrowCursor);
    connect(section, &kit::TapArea::tapped, this, [this] {
        if (_isCollapsed && _callbacks.onExpandRequested)
            _callbacks.onExpandRequested();
    });
    _section = section;
    auto *sectionRow = new QHBoxLayout(_section);
    sectionRow->setContentsMargins(0, 0, 0, 0);
    sectionRow->setSpacing(12);
    auto *left = new QVBoxLayout;
    left->setSpacing(0);
    _statusTitle = new kit::Label(localText(AppText::connectionStatusTitle), kit::ColorRole::textSecondary, 13,
                                  QFont::Normal, _section);
    // This 18 and the 6 after it are the 24 of the section's sum in collapsedContentHeight.
    _statusTitle->setFixedHeight(18);
    left->addWidget(_statusTitle);
    left->addSpacing(6);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(8);
    _status = new kit::Label(QString(), kit::ColorRole::textMuted, 28, QFont::DemiBold, _section);
    _status->setObjectName(QStringLiteral("connectionStatus"));
    // A line as high as 1.1 × the size: the glyphs keep their place in it.
    _status->setLineHeight(1.1);
    _switchSpinner = new kit::Spinner(16, kit::ColorRole::secondary, _section);
    statusRow->addWidget(_status);
    statusRow->addWidget(_switchSpinner);
    statusRow->addStretch();
    left->addLayout(statusRow);
    left->addSpacing(6);
    auto *serverRow = new QHBoxLayout;
    serverRow->setSpacing(8);
    // The flag and the globe share one place in the row: applyFields shows the flag when a server
    // is selected and the globe otherwise.
    _flag = new kit::ServerFlag(QString(), _section);
    _globe = new kit::IconView("public", 16, kit::ColorRole::textMuted, _section);
    _globe->setFixedSize(24, 16);
    _serverName = new kit::Label(QString(), kit::ColorRole::textPrimary, 15, QFont::Medium, _section);
    // The server's full name on one line, cut with an ellipsis.
    _serverName->setElide(true);
    _serverName->setCutAllowed(true);
    // With the width ignored, a long name can't widen the row or push the button; the label takes
    // what is left and the ellipsis does the rest.
    _serverName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _serverName->setObjectName(QStringLiteral("selectedServerName"));
    serverRow->addWidget(_flag);
    serverRow->addWidget(_globe);
    serverRow->addWidget(_serverName, 1);
    auto *serverBox = new QWidget(_section);
    // The box is 26 high with a bottom margin of 6, so the row itself has 20 and the gap above the
    // tags is already included.
    serverBox->setFixedHeight(26);
    serverBox->setLayout(serverRow);
    serverRow->setContentsMargins(0, 0, 0, 6);
    left->addWidget(serverBox);
    _tagBox = new QWidget(_section);
    _tagLayout = new kit::WrapLayout(_tagBox, 6, 4);
    // The three tags are made once and then only shown or hidden. Their order must match the
    // labels and shown arrays in applyFields.
    for (int i = 0; i < 3; ++i) {
        auto *tag = new kit::Tag(QString(), false, _tagBox);
        _tagLayout->addWidget(tag);
        _tags.push_back(tag);
    }
    left->addWidget(_tagBox);
    sectionRow->addLayout(left, 1);
    _button = new kit::PillButton(QString(), _section);
    _button->setObjectName(QStringLiteral("connectButton"));
    _button->setFixedHeight(44);
    connect(_button, &QAbstractButton::clicked, this, &ConnectionNodeSheet::onButtonTapped);
    sectionRow->addWidget(_button, 0, Qt::AlignVCenter);
    column->addWidget(_section);
    // The collapsed height ends with this gap plus the bottom inset; the divider, the title and
    // the node list after it are not counted.
    column->addSpacing(16);

    auto *divider = new QWidget(_column);
    divider->setFixedHeight(1);
    divider->setObjectName(QStringLiteral("sheetDivider"));
    // The divider is a plain widget without a paint routine of its own; eventFilter paints it and
    // finds it by the object name set above.
    divider->installEventFilter(this);
    column->addWidget(divider);
    column->addSpacing(16);
    _title =
        new kit::Label(localText(AppText::nodeSheetTitle), kit::ColorRole::textPrimary, 17, QFont::DemiBold, _column);
    column->addWidget(_title);
    column->addSpacing(12);
    _nodeList = new NodeSelectionList(_column);
    column->addWidget(_nodeList);
    _bottomSpace = new QWidget(_column);
    _bottomSpace->setFixedHeight(16);
    column->addWidget(_bottomSpace);
    column->addStretch();

    scroll->setContent(_column);
    applyFields();
}

double ConnectionNodeSheet::collapsedContentHeight(const QWidget *context, bool isCompact, bool showSystemProxyTag,
                                                   bool showTunModeTag)
{
    const kit::WindowShell *shell = kit::shellOf(context);
    const double inset = shell ? shell->insets().bottom() : 0;
    return node_sheet::collapsedContentHeight(isCompact, showSystemProxyTag, showTunModeTag, inset);
}

// The height comes from the caller or else from the context's window. With neither it is 0 and the
// default size results. The tag rows are estimated from the number of tags here, not measured.
double ConnectionNodeSheet::collapsedSizeFor(const QWidget *context, bool isCompact, bool showSystemProxyTag,
                                             bool showTunModeTag, std::optional<double> layoutHeight)
{
    const double height =
        layoutHeight ? *layoutHeight : (context && context->window() ? context->window()->height() : 0);
    return node_sheet::collapsedSize(collapsedContentHeight(context, isCompact, showSystemProxyTag, showTunModeTag),
                                     height);
}

std::vector<kit::Tag *> ConnectionNodeSheet::tags() const
{
    std::vector<kit::Tag *> shown;
    for (kit::Tag *tag : _tags) {
        // isHidden is true only for a tag that was itself hidden, so the shown tags are still
        // listed while the sheet as a whole is not on screen.
        if (!tag->isHidden())
            shown.push_back(tag);
    }
    return shown;
}

int ConnectionNodeSheet::tagRowsAt(int sheetWidth) const
{
    // The panel's border, the list's side margins, the gap and the button take the rest.
    const QMargins border = layout()->contentsMargins();
    const QMargins sides = _column->layout()->contentsMargins();
    // Reads the margins and the button width that applyFields sets, so the fields must be applied
    // first. A sheet 400 wide, not compact and with a 112 button, leaves 400 - 2 - 40 - 12 - 112 =
    // 234 for the tags.
    const int width = sheetWidth - border.left() - border.right() - sides.left() - sides.right() -
                      _section->layout()->spacing() - _button->minimumWidth();
    return std::max(1, _tagLayout->rowCount(std::max(1, width)));
}

void ConnectionNodeSheet::setFields(const ConnectionNodeSheetFields &fields, bool isCollapsed, int bottomInset)
{
    _fields = fields;
    _isCollapsed = isCollapsed;
    _bottomInset = bottomInset;
    applyFields();
}

// Writes every value that depends on the fields again, without comparing with the old ones, so it
// can be called at any time; a language change uses it with the stored fields.
void ConnectionNodeSheet::applyFields()
{
    const AppLocalizations &texts = appL10n();
    const ConnectionNodeSheetFields &f = _fields;
    const int margin = f.isCompact ? 16 : 20;
    _column->layout()->setContentsMargins(margin, 0, margin, 0);

    _status->setText(texts.text(f.isConnected ? AppText::statusConnected : AppText::statusNotConnected));
    _status->setRole(f.isConnected ? kit::ColorRole::secondary : kit::ColorRole::textMuted);
    QFont statusFont = _status->font();
    statusFont.setPixelSize(f.isCompact ? 22 : 28);
    _status->setFont(statusFont);
    // The label needs whole pixels: 30.8 becomes 31 and 24.2 becomes 24, while
    // collapsedContentHeight keeps the fractions.
    _status->setFixedHeight(static_cast<int>(std::lround((f.isCompact ? 22 : 28) * 1.1)));
    _switchSpinner->setVisible(f.isSwitchingNode);
    _switchSpinner->controller().setMuted(!f.isSwitchingNode);

    _flag->setVisible(f.selectedServer.has_value());
    _globe->setVisible(!f.selectedServer);
    if (f.selectedServer)
        _flag->setCode(f.selectedServer->flagCode());
    _serverName->setText(f.selectedServer ? f.selectedServer->name : texts.text(AppText::noAvailableNodes));

    const QString labels[3] = {VpnRoutingMode::tagLabelFor(f.proxyMode, texts), texts.text(AppText::tunModeTag),
                               texts.text(AppText::systemProxyTag)};
    // The routing mode's tag is shown in every state, so there is at least one row, as
    // collapsedContentHeight assumes.
    const bool shown[3] = {true, f.showTunModeTag, f.showSystemProxyTag};
    for (size_t i = 0; i < 3; ++i) {
        _tags[i]->setText(labels[i]);
        _tags[i]->setActive(f.isConnected);
        _tags[i]->setVisible(shown[i]);
    }
    _tagBox->setFixedHeight(_tagLayout->heightForWidth(std::max(1, _tagBox->width())));

    _button->setText(texts.text(f.isConnected ? AppText::actionDisconnect : AppText::actionConnect));
    _button->setPillStyle(node_sheet::buttonLook(f.canToggleConnection, f.isConnected, f.isBusy));
    _button->setBusy(f.isBusy);
    _button->setEnabled(f.canToggleConnection);
    // Comes after setText because the size hint depends on the new label. The width is at least
    // 112 and grows for longer words; fixing it also sets the minimum width that tagRowsAt
    // subtracts.
    _button->setFixedWidth(std::max(112, _button->sizeHint().width()));

    // Lets the end of the list scroll clear of the bottom inset, with the usual 16 still under it.
    _bottomSpace->setFixedHeight(16 + _bottomInset);

    NodeSelectionListFields list;
    list.servers = f.servers;
    list.selectedServerIndex = f.selectedServerIndex;
    list.isBusy = f.isBusy;
    list.isSwitchingNode = f.isSwitchingNode;
    list.onSelectedServerIndexChanged = f.onSelectedServerIndexChanged;
    _nodeList->setFields(std::move(list));
}

void ConnectionNodeSheet::onButtonTapped()
{
    // The conditions are checked again at the click, since the callback may be empty and the
    // server optional.
    if (_fields.canToggleConnection && _fields.selectedServer && _fields.onToggleConnection)
        _fields.onToggleConnection(_fields.selectedServer->name);
}

void ConnectionNodeSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Rounded top corners, square bottom (it runs off the window's edge).
    QPainterPath panel;
    // The half pixel puts the 1-pixel border on whole pixels instead of blurring it over two. The
    // bottom edge lies a radius below the widget, so the lower corners and the lower border are
    // cut off.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, kPanelRadius);
    panel.addRoundedRect(r, kPanelRadius, kPanelRadius);
    painter.fillPath(panel, kit::roleColor(kit::ColorRole::surface));
    painter.setPen(QPen(kit::roleColor(kit::ColorRole::divider), 1));
    painter.drawPath(panel);
}

bool ConnectionNodeSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("sheetDivider")) {
        auto *divider = static_cast<QWidget *>(watched);
        QPainter painter(divider);
        painter.fillRect(divider->rect(), kit::roleColor(kit::ColorRole::divider));
        // The event ends here, so the divider's own painting does not run. The colour is looked up
        // at each paint and therefore follows the theme.
        return true;
    }
    if (event->type() == QEvent::Resize && watched == _tagBox)
        _tagBox->setFixedHeight(_tagLayout->heightForWidth(_tagBox->width()));
    return QWidget::eventFilter(watched, event);
}

void ConnectionNodeSheet::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        applyFields();
}

// ---- ConnectionNodeSheetHost

ConnectionNodeSheetHost::ConnectionNodeSheetHost(QWidget *background, QMargins insets, QWidget *parent)
    : QWidget(parent)
{
    // Must come before setBackground, which lays out the sheet, the content and the shadow that
    // init creates.
    init(insets);
    if (background)
        setBackground(background);
}

ConnectionNodeSheetHost::ConnectionNodeSheetHost(std::shared_ptr<MainScreenState> controller, QMargins insets,
                                                 QWidget *parent)
    : QWidget(parent), _controller(std::move(controller))
{
    // The sheet must exist before refresh, which passes the fields on to it. The controller must
    // not be null: its signal is connected right after.
    init(insets);
    connect(_controller.get(), &MainScreenState::changed, this, &ConnectionNodeSheetHost::refresh);
    refresh();
}

ConnectionNodeSheetHost::~ConnectionNodeSheetHost() = default;

void ConnectionNodeSheetHost::init(QMargins insets)
{
    setObjectName(QStringLiteral("connectionNodeSheetHost"));
    _insets = insets;
    _sheetController = new kit::DraggableSheetController(this);
    _sheet = new kit::DraggableSheet(_sheetController, this);
    _sheet->setHorizontalMargin(node_sheet::kHorizontalMargin);
    ConnectionNodeSheet::Callbacks callbacks;
    callbacks.onHandleTap = [this] { start(_toggleSheet()); };
    callbacks.onHandleDragUpdate = [this](double dy) { onHandleDragUpdate(dy); };
    callbacks.onExpandRequested = [this] { start(_expandSheet()); };
    // The content places the sheet's own scroll view inside itself and is then given back to the
    // sheet as its panel, so the sheet has to be created first.
    _content = new ConnectionNodeSheet(_sheet->scrollView(), callbacks);
    _sheet->setPanel(_content);
    _sheet->setDragHandle(_content->handle(), callbacks.onHandleDragUpdate);
    _shadow = new SheetShadow(this);
    _shadow->setObjectName(QStringLiteral("sheetShadow"));
    // The shadow is a sibling of the sheet, not part of it, so it has to be moved each time the
    // sheet's size changes.
    connect(_sheet, &kit::DraggableSheet::sizeChanged, this, &ConnectionNodeSheetHost::placeShadow);

    kit::ScrollView *list = _sheet->scrollView();
    list->installEventFilter(this);
    connect(list, &kit::ScrollView::userScrolled, this, [this](double delta) {
        _handleSheetScrollNotification({node_sheet::ScrollNote::Kind::update, delta});
    });
    // Overscroll counts from drags only: a wheel at an end of the list moves
    // nothing, and the wheel's own rules (_handlePointerScroll) decide for it.
    connect(list, &kit::ScrollView::overscrolled, this, [this, list](double overscroll) {
        if (list->isDragging())
            _handleSheetScrollNotification({node_sheet::ScrollNote::Kind::overscroll, overscroll});
    });
    layoutSheet();
}

// The host owns its background: the old one is deleted at once, so pointers to it must not be used
// afterwards. Null just removes it, and passing the current one again changes nothing.
void ConnectionNodeSheetHost::setBackground(QWidget *background)
{
    if (_background == background)
        return;
    delete _background;
    _background = background;
    if (background) {
        background->setParent(this);
        background->show();
        // Keeps the background below the sheet and the shadow, which were created before it and
        // would otherwise be covered.
        background->lower();
        followBackgroundScrolls();
    }
    layoutSheet();
}

void ConnectionNodeSheetHost::followBackgroundScrolls()
{
    // Only the scroll views present at this moment are connected; one added to the background
    // later does not move the sheet.
    for (kit::ScrollView *scroll : _background->findChildren<kit::ScrollView *>()) {
        connect(scroll, &kit::ScrollView::userScrolled, this, [this](double delta) {
            _handleBackgroundScrollNotification({node_sheet::ScrollNote::Kind::update, delta});
        });
        connect(scroll, &kit::ScrollView::overscrolled, this, [this, scroll](double overscroll) {
            if (scroll->isDragging())
                _handleBackgroundScrollNotification({node_sheet::ScrollNote::Kind::overscroll, overscroll});
        });
    }
}

void ConnectionNodeSheetHost::setFields(ConnectionNodeSheetFields fields)
{
    _fields = std::move(fields);
    layoutSheet();
}

void ConnectionNodeSheetHost::setCompact(bool isCompact)
{
    if (_controller) {
        // Stored before refresh, which builds all fields anew from the controller and takes only
        // this value from the old ones.
        _fields.isCompact = isCompact;
        refresh();
        return;
    }
    _fields.isCompact = isCompact;
    layoutSheet();
}

void ConnectionNodeSheetHost::setInsets(QMargins insets)
{
    _insets = insets;
    layoutSheet();
}

void ConnectionNodeSheetHost::refresh()
{
    if (_controller)
        setFields(nodeSheetFieldsFor(_controller, _fields.isCompact));
}

// The host's layout: c for the height, the background above the collapsed
// sheet's strip, the sheet's extent, and the content's values.
void ConnectionNodeSheetHost::layoutSheet()
{
    // The content first: its tags and button decide how many rows the tags take.
    _content->setFields(_fields, _isCollapsed(), _insets.bottom());
    const double contentHeight = node_sheet::collapsedContentHeight(
        _fields.isCompact, _fields.showSystemProxyTag, _fields.showTunModeTag, _insets.bottom(),
        _content->tagRowsAt(width() - 2 * node_sheet::kHorizontalMargin));
    // A hidden or empty host has no usable height, so the extent is left alone and the last
    // collapsed size keeps its value. showEvent and resizeEvent run the layout again.
    if (isVisible() && height() > 0) {
        const double c = node_sheet::collapsedSize(contentHeight, height());
        _lastCollapsedSize = c;
        _sheet->setExtent({c, c, node_sheet::kMaxSize, true, {c, node_sheet::kMaxSize}});
    }
    // Uses the collapsed height, not the sheet's current size, so the background keeps its size
    // while the sheet slides over it. For 146.8 in a host 800 high it gets 800 - 147 = 653; the
    // lower limit of 0 covers very small windows.
    if (_background)
        _background->setGeometry(0, 0, width(), std::max(0, height() - static_cast<int>(std::lround(contentHeight))));
    placeShadow();
}

void ConnectionNodeSheetHost::placeShadow()
{
    _shadow->setGeometry(_sheet->x(), _sheet->y() - kShadowHeight, _sheet->width(), kShadowHeight);
    // The order matters: the shadow rises above the background first, then the sheet above the
    // shadow.
    _shadow->raise();
    _sheet->raise();
    // Every size change passes through here, so the content's collapsed flag, which decides
    // whether a tap on the section expands, stays current during drags and animations.
    _content->setCollapsed(_isCollapsed());
}

void ConnectionNodeSheetHost::wheelEvent(QWheelEvent *event)
{
    if (_handleBackgroundPointerScroll(wheelDelta(event)))
        event->accept();
    else
        event->ignore();
}

void ConnectionNodeSheetHost::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutSheet();
}

void ConnectionNodeSheetHost::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // isVisible is true by now, so this layout can set the extent that earlier ones, made while
    // hidden, left out.
    layoutSheet();
}

double ConnectionNodeSheetHost::sheetSize() const
{
    return _sheetController->size();
}

bool ConnectionNodeSheetHost::_sheetReady() const
{
    return _sheetController->isAttached();
}

bool ConnectionNodeSheetHost::_isExpanded() const
{
    return node_sheet::isExpanded(_sheetReady(), _sheetController->hasScrollPosition(), _sheetController->size());
}

bool ConnectionNodeSheetHost::_isCollapsed() const
{
    return node_sheet::isCollapsed(_sheetReady(), _sheetController->hasScrollPosition(), _sheetController->size(),
                                   _lastCollapsedSize);
}

bool ConnectionNodeSheetHost::_sheetScrollAtTop() const
{
    const kit::ScrollView *list = _sheet->scrollView();
    return node_sheet::scrollAtTop(list ? std::optional(list->offset()) : std::nullopt);
}

QCoro::Task<> ConnectionNodeSheetHost::_animateSheetTo(double size)
{
    // Without an attached sheet there is nothing to animate, and the move ends silently.
    if (!_sheetReady())
        co_return;
    co_await _sheetController->animateTo(size, node_sheet::kAnimation, kit::Curves::easeOutCubic);
}

QCoro::Task<> ConnectionNodeSheetHost::_expandSheet()
{
    co_await _animateSheetTo(node_sheet::kMaxSize);
}

QCoro::Task<> ConnectionNodeSheetHost::_collapseSheet()
{
    // Uses the size from the last layout, which counted the real tag rows. The estimate serves
    // only when no layout has set one yet.
    const double target =
        _lastCollapsedSize ? *_lastCollapsedSize
                           : ConnectionNodeSheet::collapsedSizeFor(this, _fields.isCompact, _fields.showSystemProxyTag,
                                                                   _fields.showTunModeTag);
    co_await _animateSheetTo(target);
}

QCoro::Task<> ConnectionNodeSheetHost::_toggleSheet()
{
    // A sheet stopped halfway is not expanded, so a tap on the handle opens it fully rather than
    // closing it.
    if (_isExpanded())
        co_await _collapseSheet();
    else
        co_await _expandSheet();
}

void ConnectionNodeSheetHost::start(QCoro::Task<> move)
{
    // The event handlers can't wait for a coroutine, so the move runs on its own and nobody learns
    // when it ends.
    platform::detach(std::move(move));
}

void ConnectionNodeSheetHost::onHandleDragUpdate(double dy)
{
    if (!_sheetReady())
        return;
    const double c = _lastCollapsedSize.value_or(node_sheet::kDefaultCollapsedSize);
    // Jumps without animation so that the sheet follows the pointer; the collapsed size is the
    // lower limit and nothing is snapped here.
    _sheetController->jumpTo(node_sheet::handleDragSize(_sheetController->size(), dy, height(), c));
}

// The result tells the event filter whether the wheel was used: true means that a move was started
// and the list must not scroll as well.
bool ConnectionNodeSheetHost::_handlePointerScroll(double delta)
{
    switch (node_sheet::pointerScrollOverSheet(_isCollapsed(), _isExpanded(), delta, _sheetScrollAtTop())) {
    case node_sheet::Move::expand:
        start(_expandSheet());
        return true;
    case node_sheet::Move::collapse:
        start(_collapseSheet());
        return true;
    case node_sheet::Move::none:
        return false;
    }
    return false;
}

void ConnectionNodeSheetHost::_handleSheetScrollNotification(const node_sheet::ScrollNote &note)
{
    switch (node_sheet::sheetScrollNote(_isCollapsed(), note, _sheetScrollAtTop())) {
    case node_sheet::Move::expand:
        start(_expandSheet());
        break;
    case node_sheet::Move::collapse:
        start(_collapseSheet());
        break;
    case node_sheet::Move::none:
        break;
    }
}

bool ConnectionNodeSheetHost::_handleBackgroundPointerScroll(double delta)
{
    if (node_sheet::pointerScrollOverBackground(_isCollapsed(), delta) != node_sheet::Move::expand)
        return false;
    // Over the background a wheel can only open the sheet; closing it by wheel needs the pointer
    // over the sheet's list.
    start(_expandSheet());
    return true;
}

void ConnectionNodeSheetHost::_handleBackgroundScrollNotification(const node_sheet::ScrollNote &note)
{
    if (node_sheet::backgroundScrollNote(_isCollapsed(), note) == node_sheet::Move::expand)
        start(_expandSheet());
}

bool ConnectionNodeSheetHost::eventFilter(QObject *watched, QEvent *event)
{
    // Wheels over the sheet reach its list; those over the background come up to the host.
    if (event->type() == QEvent::Wheel && watched == _sheet->scrollView()) {
        if (_handlePointerScroll(wheelDelta(static_cast<QWheelEvent *>(event)))) {
            event->accept();
            // Stops the list from scrolling with the same wheel that moves the sheet. When no move
            // applies, the event goes on and the list scrolls as usual.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vorn::app
