// The node list of the node sheet: the visible servers grouped by country, one
// row per country and, under an expanded country, one row per server. A tap on
// a server row selects it; a tap on a country row selects a random server of
// that country. Latencies are measured through the core, one server at a time
// or for every server of the selected country (at most 10 tests at once), and
// kept in memory while the list lives.
//
// The pure part (row order, selection, sizes, the latency text) is free
// functions; NodeSelectionList is the widget. Every continuation after a test
// checks the list's lifetime guard: a result that arrives after the list has
// gone is dropped without a notice.
#pragma once

#include "app/app_data.h"
#include "app/country_names.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

class QVBoxLayout;

namespace vorn::app {

// The list's own compact rule and sizes.
struct NodeListMetrics {
    bool compact = false;
    int rowHeight = 52;
    int rowSpacing = 10;
};
NodeListMetrics nodeListMetrics(int windowHeight);

// "123ms".
QString _formatLatencyDisplay(int64_t latencyMs);

// The selected index as shown: `selectedServerIndex`, or 0 when it is not
// below the list's length (or negative).
int effectiveSelectedIndex(int selectedServerIndex, size_t serverCount);
// The group that holds the index, else the first group; nothing without groups.
std::optional<size_t> selectedGroupIndex(const std::vector<ServerCountryGroup> &groups, int effectiveIndex);

// One flattened row: a country row (its group) or a server row (its index into
// the servers).
struct _ServerListItem {
    enum class Kind { country, server };
    static _ServerListItem country(size_t group) { return {Kind::country, group, -1}; }
    static _ServerListItem server(size_t group, int serverIndex) { return {Kind::server, group, serverIndex}; }

    Kind kind;
    size_t group;
    int serverIndex;

    bool operator==(const _ServerListItem &) const = default;
};

// The rows in order: each group's country row, followed by its server rows
// when its code is expanded.
int _serverListItemCount(const std::vector<ServerCountryGroup> &groups, const QSet<QString> &expanded);
// The row at the index, or nothing past the end.
std::optional<_ServerListItem> _serverListItemAt(const std::vector<ServerCountryGroup> &groups,
                                                 const QSet<QString> &expanded, int index);
std::vector<_ServerListItem> serverListItems(const std::vector<ServerCountryGroup> &groups,
                                             const QSet<QString> &expanded);

struct NodeSelectionListFields {
    std::vector<AppServer> servers;
    int selectedServerIndex = 0;
    bool isBusy = false;
    bool isSwitchingNode = false;
    std::function<void(int)> onSelectedServerIndexChanged;
};

class NodeCountryRow;
class NodeServerRow;

class NodeSelectionList : public QWidget {
    Q_OBJECT
public:
    explicit NodeSelectionList(QWidget *parent = nullptr);
    ~NodeSelectionList() override;

    // The node sheet's values at each of its builds.
    void setFields(NodeSelectionListFields fields);
    const NodeSelectionListFields &fields() const { return _fields; }

    // State (read by tests).
    const QHash<QString, int64_t> &latencyMsByTag() const { return _latencyMsByTag; }
    bool isProbingAll() const { return _isProbingAll; }
    const QSet<QString> &probingTags() const { return _probingTags; }
    const QSet<QString> &expandedCountryCodes() const { return _expandedCountryCodes; }
    const std::vector<ServerCountryGroup> &groups() const { return _groups; }
    NodeListMetrics metrics() const { return _metrics; }

    // The widgets of the rows, in order (tests tap them).
    QWidget *header() const { return _header; }
    QWidget *testButton() const;
    std::vector<NodeCountryRow *> countryRows() const;
    std::vector<NodeServerRow *> serverRows() const;

    // Gestures.
    void _toggleCountryExpanded(const QString &code);
    void _selectRandomServerInCountry(size_t group);
    void selectServer(int index);
    QCoro::Task<> _probeSingleServerLatency(int serverIndex);
    QCoro::Task<> _probeCountryGroupLatencies();

    // The generator of the random picks (tests give a seeded one).
    void setRandomForTests(std::mt19937 random) { _random = random; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct GroupRun;
    void notifySelection(int index);
    QCoro::Task<> probeWorker(std::shared_ptr<GroupRun> run);
    QCoro::Task<> probeOne(std::shared_ptr<GroupRun> run, QString tag);
    // The core's latency for the tag, or nothing when the test failed.
    static QCoro::Task<std::optional<int64_t>> probeLatency(QString tag);
    void finishProbe(const QString &tag, std::optional<int64_t> latency);
    template <typename Row> std::vector<Row *> rowsOf() const;
    void rebuild();
    void sync();
    bool anySelectedGroupServerProbing() const;
    QLocale locale() const;

    NodeSelectionListFields _fields;
    std::vector<ServerCountryGroup> _groups;
    NodeListMetrics _metrics;

    QHash<QString, int64_t> _latencyMsByTag;
    bool _isProbingAll = false;
    QSet<QString> _probingTags;
    QSet<QString> _expandedCountryCodes;
    std::mt19937 _random;

    QVBoxLayout *_layout = nullptr;
    QWidget *_empty = nullptr;
    QWidget *_header = nullptr;
    QWidget *_rowsBox = nullptr;
    QVBoxLayout *_rowsLayout = nullptr;
    std::vector<QWidget *> _rows;
    std::vector<_ServerListItem> _items;
    QPointer<QWidget> _watchedWindow;
};

} // namespace vorn::app
