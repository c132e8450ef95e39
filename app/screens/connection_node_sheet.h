// The node sheet of the home tab: a draggable sheet over the tab's own content.
// Collapsed it shows the connection section (status, the selected server with
// its flag, the mode tags and the connect button); expanded also the title and
// the country-grouped node list. It moves by its handle (drag: jumps, tap:
// toggles), by its list (which drags the sheet first, then scrolls, and snaps
// on release), by a tap on the collapsed connection section, and by the wheel
// over the sheet or over the content behind it.
//
//   ConnectionNodeSheetHost   the sheet over the background; fields from the
//                             home tab (setFields) or bound to the main
//                             screen's controller (the controller constructor)
//   ConnectionNodeSheet       the sheet's content
//   node_sheet::...           the pure rules: sizes, thresholds, wheel and
//                             scroll rules, the snap on release, the button
//
// Sizes are fractions of the layout height H, the host's height.
#pragma once

#include "app/app_data.h"
#include "app/kit/animation.h"
#include "app/kit/controls.h"

#include <QCoroTask>
#include <QMargins>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::app {

class MainScreenState;
class NodeSelectionList;

namespace kit {
class DraggableSheet;
class DraggableSheetController;
class ScrollView;
class ServerFlag;
class WrapLayout;
} // namespace kit

namespace node_sheet {

inline constexpr double kMaxSize = 0.88;
inline constexpr double kMinCollapsedSize = 0.16;
// The collapsed size without a layout height, and before the first layout.
inline constexpr double kDefaultCollapsedSize = 0.24;
inline constexpr double kExpandedFrom = 0.84;
inline constexpr double kCollapsedTolerance = 0.03;
inline constexpr int kHorizontalMargin = 24;
inline constexpr platform::Duration kAnimation{280};

// The tag block takes two rows for three tags and one otherwise, unless the
// rows the tags really take at the sheet's width are given (`tagRows`): three
// short tags fit one row of a wide sheet, and a sheet sized for two rows then
// shows the top of what lies under its connection section.
double collapsedContentHeight(bool isCompact, bool showSystemProxyTag, bool showTunModeTag, double bottomInset,
                              std::optional<int> tagRows = std::nullopt);
// The content height over the layout height, within 0.16 … 0.88; 0.24 without a height.
double collapsedSize(double contentHeight, double layoutHeight);

bool isExpanded(bool attached, bool hasScrollPosition, double size);
bool isCollapsed(bool attached, bool hasScrollPosition, double size, std::optional<double> lastCollapsedSize);
// Offset ≤ 0.5, or no list at all.
bool scrollAtTop(std::optional<double> offset);

enum class Move { none, expand, collapse };

// Wheel and trackpad, the delta positive when the content moves up.
Move pointerScrollOverSheet(bool collapsed, bool expanded, double delta, bool listAtTop);
Move pointerScrollOverBackground(bool collapsed, double delta);

struct ScrollNote {
    enum class Kind { update, overscroll };
    Kind kind;
    double delta; // the scroll update's delta, or the overscroll
};
Move sheetScrollNote(bool collapsed, const ScrollNote &note, bool listAtTop);
Move backgroundScrollNote(bool collapsed, const ScrollNote &note);

// A handle drag by dy (positive: down) over the layout height.
double handleDragSize(double size, double dy, double layoutHeight, double collapsed);

// The connect button's look: enabled and connected, enabled and not connected,
// disabled; while busy its text colour is the activity indicator's.
kit::PillStyle buttonLook(bool canToggleConnection, bool isConnected, bool isBusy);

} // namespace node_sheet

// The values the home tab gives the sheet at each of its builds.
struct ConnectionNodeSheetFields {
    std::vector<AppServer> servers;
    std::optional<AppServer> selectedServer;
    int selectedServerIndex = 0;
    bool isConnected = false;
    bool isBusy = false;
    bool isSwitchingNode = false;
    bool canToggleConnection = false;
    QString proxyMode = QStringLiteral("rule");
    bool showTunModeTag = false;
    bool showSystemProxyTag = false;
    std::function<void(int)> onSelectedServerIndexChanged;
    std::function<void(QString)> onToggleConnection;
    bool isCompact = false;
};

// The home tab's values from the main screen's controller: the visible servers,
// the selection (0 when past the end), busy, whether the switch may toggle (a
// server, nothing running, and the service not expired or the connection up),
// the tags and the two handlers.
ConnectionNodeSheetFields nodeSheetFieldsFor(const std::shared_ptr<MainScreenState> &controller, bool isCompact);

// The sheet's content: handle, connection section, divider, title, node list.
class ConnectionNodeSheet : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onHandleTap;
        std::function<void(double dy)> onHandleDragUpdate;
        std::function<void()> onExpandRequested;
    };

    ConnectionNodeSheet(kit::ScrollView *scroll, Callbacks callbacks, QWidget *parent = nullptr);

    void setFields(const ConnectionNodeSheetFields &fields, bool isCollapsed, int bottomInset);
    void setCollapsed(bool isCollapsed) { _isCollapsed = isCollapsed; }

    static double collapsedContentHeight(const QWidget *context, bool isCompact, bool showSystemProxyTag,
                                         bool showTunModeTag);
    static double collapsedSizeFor(const QWidget *context, bool isCompact, bool showSystemProxyTag, bool showTunModeTag,
                                   std::optional<double> layoutHeight = std::nullopt);

    kit::ScrollView *scrollView() const { return _scroll; }
    QWidget *handle() const { return _handle; }
    QWidget *connectionSection() const { return _section; }
    kit::PillButton *connectButton() const { return _button; }
    kit::ServerFlag *flag() const { return _flag; }
    kit::IconView *globe() const { return _globe; }
    kit::Label *statusLabel() const { return _status; }
    kit::Label *serverName() const { return _serverName; }
    std::vector<kit::Tag *> tags() const;
    // The rows the shown tags take in a sheet of this width.
    int tagRowsAt(int sheetWidth) const;
    NodeSelectionList *nodeList() const { return _nodeList; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyFields();
    void onButtonTapped();

    kit::ScrollView *_scroll;
    Callbacks _callbacks;
    ConnectionNodeSheetFields _fields;
    bool _isCollapsed = true;
    int _bottomInset = 0;

    QWidget *_column;
    QWidget *_handle;
    QWidget *_section;
    kit::Label *_statusTitle;
    kit::Label *_status;
    kit::Spinner *_switchSpinner;
    kit::ServerFlag *_flag;
    kit::IconView *_globe;
    kit::Label *_serverName;
    QWidget *_tagBox;
    kit::WrapLayout *_tagLayout;
    std::vector<kit::Tag *> _tags;
    kit::PillButton *_button;
    kit::Label *_title;
    NodeSelectionList *_nodeList;
    QWidget *_bottomSpace;
};

class ConnectionNodeSheetHost : public QWidget {
    Q_OBJECT
public:
    // A host whose fields the caller sets (setFields).
    explicit ConnectionNodeSheetHost(QWidget *background = nullptr, QMargins insets = {}, QWidget *parent = nullptr);
    // A host that follows the controller: its fields are taken again at every
    // change of the controller (nodeSheetFieldsFor).
    ConnectionNodeSheetHost(std::shared_ptr<MainScreenState> controller, QMargins insets, QWidget *parent = nullptr);
    ~ConnectionNodeSheetHost() override;

    // The home tab's content behind the sheet (taken over).
    void setBackground(QWidget *background);
    QWidget *background() const { return _background; }
    void setFields(ConnectionNodeSheetFields fields);
    const ConnectionNodeSheetFields &fields() const { return _fields; }
    // The main screen's compact layout (with a controller; setFields carries it otherwise).
    void setCompact(bool isCompact);
    // The window's safe-area insets (the bottom one is kept free under the sheet).
    void setInsets(QMargins insets);

    ConnectionNodeSheet *sheet() const { return _content; }
    kit::DraggableSheet *draggableSheet() const { return _sheet; }
    kit::DraggableSheetController *sheetController() const { return _sheetController; }

    // State and moves.
    std::optional<double> lastCollapsedSize() const { return _lastCollapsedSize; }
    double sheetSize() const;
    bool _sheetReady() const;
    bool _isExpanded() const;
    bool _isCollapsed() const;
    bool _sheetScrollAtTop() const;
    QCoro::Task<> _animateSheetTo(double size);
    QCoro::Task<> _expandSheet();
    QCoro::Task<> _collapseSheet();
    QCoro::Task<> _toggleSheet();
    void onHandleDragUpdate(double dy);

    // Input handlers: true when the event moved the sheet (and is consumed).
    bool _handlePointerScroll(double delta);
    void _handleSheetScrollNotification(const node_sheet::ScrollNote &note);
    bool _handleBackgroundPointerScroll(double delta);
    void _handleBackgroundScrollNotification(const node_sheet::ScrollNote &note);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void init(QMargins insets);
    void layoutSheet();
    void placeShadow();
    void refresh();
    void followBackgroundScrolls();
    void start(QCoro::Task<> move);

    std::shared_ptr<MainScreenState> _controller;
    bool _compactFromHost = false;
    ConnectionNodeSheetFields _fields;
    QMargins _insets;
    QPointer<QWidget> _background;
    kit::DraggableSheetController *_sheetController = nullptr;
    kit::DraggableSheet *_sheet = nullptr;
    ConnectionNodeSheet *_content = nullptr;
    QWidget *_shadow = nullptr;
    std::optional<double> _lastCollapsedSize;
};

} // namespace vorn::app
