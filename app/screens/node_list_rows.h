// The rows of the node list: its header with the group-test button, a country
// row and a server row. Each row shows the state it is given (apply()) and
// reports gestures as signals; the list decides what they do.
#pragma once

#include "app/kit/controls.h"
#include "app/kit/tap_area.h"

#include <QString>
#include <QWidget>

#include <optional>

namespace vorn::app::kit {
class ServerFlag;
}

namespace vorn::app {

// A round icon button (the chevron, the speedometer) in a colour role; while
// busy it shows a small spinner in place of the icon.
class NodeIconButton : public kit::Button {
    Q_OBJECT
public:
    NodeIconButton(std::string icon, int iconSize, QWidget *parent = nullptr);
    void setIcon(std::string icon);
    const std::string &icon() const { return _icon; }
    void setRole(kit::ColorRole role);
    kit::ColorRole role() const { return _role; }
    QSize sizeHint() const override { return QSize(28, 28); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::string _icon;
    int _iconSize;
    kit::ColorRole _role = kit::ColorRole::textMuted;
};

// "Group by country" and the group-test pill.
class NodeListHeader : public QWidget {
    Q_OBJECT
public:
    explicit NodeListHeader(QWidget *parent = nullptr);
    void apply(const QString &title, const QString &buttonText, bool testing, bool busy);
    QAbstractButton *button() const { return _button; }

signals:
    void testRequested();

private:
    kit::Label *_title;
    kit::LinkButton *_button;
};

// The frame and the tap of a row: outlined in the secondary colour while it
// holds the selection, else in the divider colour; no taps while busy.
class NodeListRow : public kit::TapArea {
    Q_OBJECT
public:
    explicit NodeListRow(QWidget *parent = nullptr);

protected:
    void setFrame(bool selected, bool busy);
    void paintEvent(QPaintEvent *event) override;

private:
    bool _selected = false;
};

struct NodeCountryRowState {
    int height = 52;
    bool selected = false;
    bool hasFlag = true;
    QString flagCode;
    QString label;
    QString count;
    std::optional<QString> latency;
    bool probing = false;
    bool switching = false;
    bool expanded = false;
    bool busy = false;
};

class NodeCountryRow : public NodeListRow {
    Q_OBJECT
public:
    explicit NodeCountryRow(QWidget *parent = nullptr);
    void apply(const NodeCountryRowState &state);
    const NodeCountryRowState &state() const { return _state; }

    kit::ServerFlag *flag() const { return _flag; }
    kit::Label *label() const { return _label; }
    kit::Label *count() const { return _count; }
    kit::Label *latency() const { return _latency; }
    kit::Spinner *probeSpinner() const { return _probeSpinner; }
    kit::Spinner *switchSpinner() const { return _switchSpinner; }
    NodeIconButton *chevron() const { return _chevron; }

signals:
    void chevronTapped();

private:
    NodeCountryRowState _state;
    kit::ServerFlag *_flag;
    kit::IconView *_globe;
    kit::Label *_label;
    kit::Label *_count;
    kit::Label *_latency;
    kit::Spinner *_probeSpinner;
    kit::Spinner *_switchSpinner;
    NodeIconButton *_chevron;
};

struct NodeServerRowState {
    int height = 52;
    int serverIndex = 0;
    bool selected = false;
    QString label;
    std::optional<QString> latency;
    bool probing = false;
    bool switching = false;
    bool busy = false;
};

class NodeServerRow : public NodeListRow {
    Q_OBJECT
public:
    explicit NodeServerRow(QWidget *parent = nullptr);
    void apply(const NodeServerRowState &state);
    const NodeServerRowState &state() const { return _state; }
    int serverIndex() const { return _state.serverIndex; }

    kit::Label *label() const { return _label; }
    kit::Label *latency() const { return _latency; }
    NodeIconButton *testButton() const { return _test; }
    kit::Spinner *switchSpinner() const { return _switchSpinner; }

signals:
    void testTapped();

private:
    NodeServerRowState _state;
    kit::Label *_label;
    kit::Label *_latency;
    NodeIconButton *_test;
    kit::Spinner *_switchSpinner;
};

// Shows or hides a spinner; a hidden spinner does not turn (no frames).
void showSpinner(kit::Spinner *spinner, bool shown);

} // namespace vorn::app
