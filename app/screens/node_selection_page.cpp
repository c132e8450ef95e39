/*
 * Groups the servers by country, shows them as a flat column of rows and runs the latency tests.
 * New servers, a new language or an expansion go through rebuild(), which makes the groups, the
 * items and the matching row widgets; other changes need just sync(), which rebuild() also calls
 * last and which writes the current state into the rows. Items hold indexes into the groups and
 * the servers, so the three must be renewed together. Latencies and running tests are keyed by
 * server name instead and so outlast a new server list. The tests are coroutines that check a
 * lifetime guard after a wait before they touch the list again.
 */
#include "app/screens/node_selection_page.h"

#include "app/core_request.h"
#include "app/kit/controls.h"
#include "app/kit/icons.h"
#include "app/kit/notices.h"
#include "app/kit/server_flag.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/screens/node_list_rows.h"
#include "platform/async/task.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace vorn::app {

namespace {
// The list is compact below this window height (its own rule).
constexpr int kCompactBelowHeight = 720;
// At most this many latency tests of a group run at once.
constexpr size_t kMaxProbesInFlight = 10;
} // namespace

// The limit itself is not compact: a height of 719 gives rows of 46 with a spacing of 8, a height
// of 720 gives 52 and 10.
NodeListMetrics nodeListMetrics(int windowHeight)
{
    const bool compact = windowHeight < kCompactBelowHeight;
    return NodeListMetrics{compact, compact ? 46 : 52, compact ? 8 : 10};
}

QString _formatLatencyDisplay(int64_t latencyMs)
{
    return QString::number(latencyMs) + QStringLiteral("ms");
}

// With 3 servers, index 2 stays 2 while 3 and -1 become 0. An empty list gives 0 as well, so a
// caller must rule that out before it uses the result as an index.
int effectiveSelectedIndex(int selectedServerIndex, size_t serverCount)
{
    if (selectedServerIndex < 0 || static_cast<size_t>(selectedServerIndex) >= serverCount)
        return 0;
    return selectedServerIndex;
}

std::optional<size_t> selectedGroupIndex(const std::vector<ServerCountryGroup> &groups, int effectiveIndex)
{
    if (groups.empty())
        return std::nullopt;
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto &indexes = groups[i].serverIndexes;
        if (std::find(indexes.begin(), indexes.end(), effectiveIndex) != indexes.end())
            return i;
    }
    return 0;
}

// With group A holding servers 0 and 2, group B holding server 1 and A expanded, the rows are A,
// 0, 2, B.
std::vector<_ServerListItem> serverListItems(const std::vector<ServerCountryGroup> &groups,
                                             const QSet<QString> &expanded)
{
    std::vector<_ServerListItem> items;
    for (size_t g = 0; g < groups.size(); ++g) {
        items.push_back(_ServerListItem::country(g));
        if (expanded.contains(groups[g].code)) {
            for (int index : groups[g].serverIndexes)
                items.push_back(_ServerListItem::server(g, index));
        }
    }
    return items;
}

// Must follow the same expansion rule as serverListItems(): for two groups with one of two servers
// expanded it gives 2 + 2 = 4.
int _serverListItemCount(const std::vector<ServerCountryGroup> &groups, const QSet<QString> &expanded)
{
    size_t count = groups.size();
    for (const auto &group : groups)
        count += expanded.contains(group.code) ? group.serverIndexes.size() : 0;
    return static_cast<int>(count);
}

// Finds the row by skipping whole groups instead of building the list. With A holding servers 0
// and 2, expanded, and B after it, index 2 lies below 1 + 2 and gives server 2; index 3 does not,
// so position moves to 3 and matches B.
std::optional<_ServerListItem> _serverListItemAt(const std::vector<ServerCountryGroup> &groups,
                                                 const QSet<QString> &expanded, int index)
{
    if (index < 0)
        return std::nullopt;
    int position = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        // The increment happens on a miss too, so position then stands at the row after the
        // country row, which is the group's first server row if it is expanded.
        if (position++ == index)
            return _ServerListItem::country(g);
        if (!expanded.contains(groups[g].code))
            continue;
        const auto &indexes = groups[g].serverIndexes;
        if (index < position + static_cast<int>(indexes.size()))
            return _ServerListItem::server(g, indexes[static_cast<size_t>(index - position)]);
        position += static_cast<int>(indexes.size());
    }
    return std::nullopt;
}

// ---- NodeSelectionList

// One group test: the servers' tags, the shared cursor and the successes.
struct NodeSelectionList::GroupRun {
    // Names copied at the start, so a server list that changes during the run does not disturb it.
    std::vector<QString> tags;
    // The next tag to test; a worker takes it and moves the cursor on.
    size_t cursor = 0;
    int successes = 0;
};

NodeSelectionList::NodeSelectionList(QWidget *parent) : QWidget(parent), _random(std::random_device{}())
{
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);

    _empty = new kit::Label(QString(), kit::ColorRole::textMuted, 15, QFont::Normal, this);
    _empty->setObjectName(QStringLiteral("nodeListEmpty"));
    _layout->addWidget(_empty);

    _header = new NodeListHeader(this);
    // The signal handler cannot wait for the test, so the task is detached and runs on by itself.
    connect(static_cast<NodeListHeader *>(_header), &NodeListHeader::testRequested, this,
            [this] { platform::detach(_probeCountryGroupLatencies()); });
    _layout->addWidget(_header);

    _rowsBox = new QWidget(this);
    _rowsLayout = new QVBoxLayout(_rowsBox);
    _rowsLayout->setContentsMargins(0, 0, 0, 0);
    _layout->addWidget(_rowsBox);
    rebuild();
}

NodeSelectionList::~NodeSelectionList() = default;

// Expansion, latencies and running tests are left as they are, so they carry over to the new
// servers wherever code or name still match.
void NodeSelectionList::setFields(NodeSelectionListFields fields)
{
    _fields = std::move(fields);
    rebuild();
}

QLocale NodeSelectionList::locale() const
{
    return QLocale(appL10n().isChinese() ? QLocale::Chinese : QLocale::English);
}

QWidget *NodeSelectionList::testButton() const
{
    return static_cast<NodeListHeader *>(_header)->button();
}

// Picks the rows of one type out of the mixed column and keeps their order from top to bottom.
template <typename Row> std::vector<Row *> NodeSelectionList::rowsOf() const
{
    std::vector<Row *> rows;
    for (QWidget *row : _rows) {
        if (auto *typed = qobject_cast<Row *>(row))
            rows.push_back(typed);
    }
    return rows;
}

std::vector<NodeCountryRow *> NodeSelectionList::countryRows() const
{
    return rowsOf<NodeCountryRow>();
}

std::vector<NodeServerRow *> NodeSelectionList::serverRows() const
{
    return rowsOf<NodeServerRow>();
}

// New servers, language or expansion: the groups and the rows are made again
// (the rows are kept where the same kind of row stays at a position).
void NodeSelectionList::rebuild()
{
    // The items are made from the new groups, so this order matters; an item of the old groups
    // could point past the end of the new ones.
    _groups = country_names::groupServersByCountry(_fields.servers, locale());
    _items = serverListItems(_groups, _expandedCountryCodes);

    for (size_t i = 0; i < _items.size(); ++i) {
        const bool wantCountry = _items[i].kind == _ServerListItem::Kind::country;
        QWidget *existing = i < _rows.size() ? _rows[i] : nullptr;
        const bool fits = existing && (wantCountry ? qobject_cast<NodeCountryRow *>(existing) != nullptr
                                                   : qobject_cast<NodeServerRow *>(existing) != nullptr);
        // A row of the right kind stays even if it now stands for another country or server;
        // sync() gives it the new content.
        if (fits)
            continue;
        QWidget *row = nullptr;
        if (wantCountry) {
            auto *country = new NodeCountryRow(_rowsBox);
            connect(country, &NodeCountryRow::tapped, this, [this, country] {
                // The position is looked up at the time of the tap. A kept row may stand for a
                // different group after a later rebuild, so a captured group index would go stale.
                const auto at = std::find(_rows.begin(), _rows.end(), country);
                if (at != _rows.end())
                    _selectRandomServerInCountry(_items[static_cast<size_t>(at - _rows.begin())].group);
            });
            connect(country, &NodeCountryRow::chevronTapped, this, [this, country] {
                const auto at = std::find(_rows.begin(), _rows.end(), country);
                if (at != _rows.end())
                    _toggleCountryExpanded(_groups[_items[static_cast<size_t>(at - _rows.begin())].group].code);
            });
            row = country;
        } else {
            auto *server = new NodeServerRow(_rowsBox);
            // The index comes from the row's current state and not from the capture, because a
            // reused row may show another server by then.
            connect(server, &NodeServerRow::tapped, this, [this, server] { selectServer(server->serverIndex()); });
            connect(server, &NodeServerRow::testTapped, this,
                    [this, server] { platform::detach(_probeSingleServerLatency(server->serverIndex())); });
            row = server;
        }
        if (existing) {
            // replaceWidget() hands back the layout item of the old widget, which the caller has
            // to delete; the widget itself is removed separately.
            delete _rowsLayout->replaceWidget(existing, row);
            existing->hide();
            // Deletion is deferred because a tap on this very row can lead here, through the
            // selection callback and setFields(), while its signal is still being delivered.
            existing->deleteLater();
            _rows[i] = row;
        } else {
            _rowsLayout->addWidget(row);
            _rows.push_back(row);
        }
    }
    // Rows left over after a collapse or a shorter list are taken from the end. From here on row i
    // matches item i in number and kind, which sync() relies on.
    while (_rows.size() > _items.size()) {
        QWidget *row = _rows.back();
        _rows.pop_back();
        _rowsLayout->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    sync();
}

// Lets a single test inside the selected group count as a running group test for the header; tests
// in other countries do not.
bool NodeSelectionList::anySelectedGroupServerProbing() const
{
    const int selected = effectiveSelectedIndex(_fields.selectedServerIndex, _fields.servers.size());
    const auto group = selectedGroupIndex(_groups, selected);
    if (!group)
        return false;
    for (int index : _groups[*group].serverIndexes) {
        if (_probingTags.contains(_fields.servers[static_cast<size_t>(index)].name))
            return true;
    }
    return false;
}

// Applies the state to the rows in place.
void NodeSelectionList::sync()
{
    if (window())
        _metrics = nodeListMetrics(window()->height());
    const AppLocalizations &texts = appL10n();
    const bool empty = _fields.servers.empty();
    static_cast<kit::Label *>(_empty)->setText(texts.text(AppText::noAvailableNodes));
    _empty->setVisible(empty);
    _header->setVisible(!empty);
    _rowsBox->setVisible(!empty);
    _rowsLayout->setSpacing(_metrics.rowSpacing);
    _layout->setSpacing(empty ? 0 : _metrics.rowSpacing);
    if (empty)
        return;

    // The empty list has returned above, so the effective index is a valid one here.
    const int selected = effectiveSelectedIndex(_fields.selectedServerIndex, _fields.servers.size());
    const AppServer &selectedServer = _fields.servers[static_cast<size_t>(selected)];
    const bool testing = _isProbingAll || anySelectedGroupServerProbing();
    static_cast<NodeListHeader *>(_header)->apply(
        texts.text(AppText::groupByCountry),
        testing ? texts.text(AppText::testingLatency) : texts.text(AppText::testLatency), testing, _fields.isBusy);

    for (size_t i = 0; i < _items.size(); ++i) {
        const _ServerListItem &item = _items[i];
        const ServerCountryGroup &group = _groups[item.group];
        if (auto *country = qobject_cast<NodeCountryRow *>(_rows[i])) {
            const auto &indexes = group.serverIndexes;
            const bool holds = std::find(indexes.begin(), indexes.end(), selected) != indexes.end();
            NodeCountryRowState state;
            state.height = _metrics.rowHeight;
            state.selected = holds;
            // The country that holds the selection shows the selected server's flag; another
            // country shows that of its first server.
            if (holds)
                state.flagCode = selectedServer.flagCode();
            else if (!indexes.empty())
                state.flagCode = _fields.servers[static_cast<size_t>(indexes.front())].flagCode();
            state.hasFlag = holds || !indexes.empty();
            state.label = group.label;
            state.count = QString::number(indexes.size()) + texts.text(AppText::serverCountSuffix);
            if (holds) {
                state.probing = _probingTags.contains(selectedServer.name);
                // An older latency may still be in the map while its server is tested again, so it
                // is left out until the test ends.
                if (const auto latency = _latencyMsByTag.constFind(selectedServer.name);
                    !state.probing && latency != _latencyMsByTag.constEnd())
                    state.latency = _formatLatencyDisplay(*latency);
                state.switching = _fields.isSwitchingNode;
            }
            state.expanded = _expandedCountryCodes.contains(group.code);
            state.busy = _fields.isBusy;
            country->apply(state);
        } else if (auto *server = qobject_cast<NodeServerRow *>(_rows[i])) {
            const AppServer &entry = _fields.servers[static_cast<size_t>(item.serverIndex)];
            NodeServerRowState state;
            state.height = _metrics.rowHeight;
            state.serverIndex = item.serverIndex;
            state.selected = item.serverIndex == selected;
            state.label = entry.nodeLabel();
            state.probing = _probingTags.contains(entry.name);
            if (const auto latency = _latencyMsByTag.constFind(entry.name);
                !state.probing && latency != _latencyMsByTag.constEnd())
                state.latency = _formatLatencyDisplay(*latency);
            state.switching = state.selected && _fields.isSwitchingNode;
            state.busy = _fields.isBusy;
            server->apply(state);
        }
    }
}

// The code may be a reference into _groups, which rebuild() replaces, so it must not be read after
// that call.
void NodeSelectionList::_toggleCountryExpanded(const QString &code)
{
    if (_fields.isBusy)
        return;
    // remove() reports whether the code was present, so one call both collapses an expanded
    // country and detects a collapsed one.
    if (!_expandedCountryCodes.remove(code))
        _expandedCountryCodes.insert(code);
    rebuild();
}

void NodeSelectionList::_selectRandomServerInCountry(size_t group)
{
    if (_fields.isBusy || group >= _groups.size())
        return;
    const auto &indexes = _groups[group].serverIndexes;
    if (indexes.empty())
        return;
    // Both bounds are inclusive, hence size - 1; the check for an empty group above keeps that
    // from wrapping around. The pick may hit the server that is already selected.
    std::uniform_int_distribution<size_t> pick(0, indexes.size() - 1);
    notifySelection(indexes[pick(_random)]);
}

void NodeSelectionList::selectServer(int index)
{
    if (_fields.isBusy || index < 0 || static_cast<size_t>(index) >= _fields.servers.size())
        return;
    notifySelection(index);
}

void NodeSelectionList::notifySelection(int index)
{
    // A copy: the selection hands this list new values (and a new callback) at once.
    const std::function<void(int)> callback = _fields.onSelectedServerIndexChanged;
    if (callback)
        callback(index);
}

// The index is turned into a name before the first wait, since the servers may be replaced while
// the test runs. A name already under test is skipped, so one server has no two single tests at
// once.
QCoro::Task<> NodeSelectionList::_probeSingleServerLatency(int serverIndex)
{
    if (serverIndex < 0 || static_cast<size_t>(serverIndex) >= _fields.servers.size())
        co_return;
    const QString tag = _fields.servers[static_cast<size_t>(serverIndex)].name;
    if (_probingTags.contains(tag))
        co_return;
    _probingTags.insert(tag);
    sync();
    // Made before the wait, while the list surely exists. Once it reads false, no member may be
    // touched.
    const kit::LifetimeGuard alive(this);
    const std::optional<int64_t> latency = co_await probeLatency(tag);
    if (!alive)
        co_return;
    finishProbe(tag, latency);
    if (!latency)
        showAppSnackBarMessage(this, appL10n().text(AppText::coreLatencyProbeFailed));
}

// Static and given its tag by value, so it depends on neither the list nor the caller's string
// while it waits. A failure becomes an empty result, which spares the callers a catch of their
// own.
QCoro::Task<std::optional<int64_t>> NodeSelectionList::probeLatency(QString tag)
{
    try {
        co_return co_await CoreRequest::probeServerLatency(tag);
    } catch (...) {
        // Any failure ends the test; its text is not shown.
        co_return std::nullopt;
    }
}

// A failed test leaves the stored latency alone, so after a single test the earlier value shows
// again; a group test has removed it beforehand.
void NodeSelectionList::finishProbe(const QString &tag, std::optional<int64_t> latency)
{
    if (latency)
        _latencyMsByTag.insert(tag, *latency);
    _probingTags.remove(tag);
    sync();
}

QCoro::Task<> NodeSelectionList::_probeCountryGroupLatencies()
{
    const int selected = effectiveSelectedIndex(_fields.selectedServerIndex, _fields.servers.size());
    const auto group = selectedGroupIndex(_groups, selected);
    auto run = std::make_shared<GroupRun>();
    if (group) {
        for (int index : _groups[*group].serverIndexes)
            run->tags.push_back(_fields.servers[static_cast<size_t>(index)].name);
    }
    // Reached without servers, as there is then no group to take names from; nothing has been
    // marked as running yet.
    if (run->tags.empty()) {
        showAppSnackBarMessage(this, appL10n().text(AppText::noAvailableNodes));
        co_return;
    }
    _isProbingAll = true;
    // Old values go and the whole group is marked at once, so servers still waiting for a worker
    // show as testing too.
    for (const QString &tag : run->tags) {
        _latencyMsByTag.remove(tag);
        _probingTags.insert(tag);
    }
    sync();

    const kit::LifetimeGuard alive(this);
    // The workers start at once (QCoro tasks run to their first wait) and share the cursor.
    std::vector<QCoro::Task<>> workers;
    // A group of 25 servers gets 10 workers, a group of 4 gets 4.
    const size_t count = std::min(kMaxProbesInFlight, run->tags.size());
    for (size_t i = 0; i < count; ++i)
        workers.push_back(probeWorker(run));
    // The order of waiting does not matter, as the workers are already running; after the loop the
    // last of them has ended, so the success count is final.
    for (auto &worker : workers)
        co_await std::move(worker);
    if (!alive)
        co_return;
    _isProbingAll = false;
    sync();
    // One success is enough to suppress the notice; a server that failed just shows no latency.
    if (run->successes == 0)
        showAppSnackBarMessage(this, appL10n().text(AppText::coreLatencyProbeFailed));
}

QCoro::Task<> NodeSelectionList::probeWorker(std::shared_ptr<GroupRun> run)
{
    // A list that has gone starts no further test.
    const kit::LifetimeGuard alive(this);
    while (alive && run->cursor < run->tags.size()) {
        // Reading and advancing the cursor happen without a wait between them, so no tag is handed
        // out twice. With 25 tags, ten workers take 0 to 9 and the first to finish takes 10.
        const QString tag = run->tags[run->cursor++];
        co_await probeOne(run, tag);
    }
}

// The run and the tag are held by value, so they stay valid through the wait even if the list
// goes.
QCoro::Task<> NodeSelectionList::probeOne(std::shared_ptr<GroupRun> run, QString tag)
{
    const kit::LifetimeGuard alive(this);
    const std::optional<int64_t> latency = co_await probeLatency(tag);
    if (!alive)
        co_return;
    run->successes += latency ? 1 : 0;
    finishProbe(tag, latency);
}

void NodeSelectionList::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Country labels and grouping depend on the locale, so sync() alone would not do.
    if (event->type() == QEvent::LanguageChange)
        rebuild();
}

void NodeSelectionList::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The list can be shown in another window than before, so the filter moves from the old window
    // to the new one. The QPointer turns null if the old window has been destroyed.
    if (window() != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = window();
        _watchedWindow->installEventFilter(this);
    }
    sync();
}

bool NodeSelectionList::eventFilter(QObject *watched, QEvent *event)
{
    // Sizes depend just on which side of the limit the height lies: a resize from 800 to 750 does
    // nothing, one from 730 to 710 applies the compact sizes.
    if (watched == _watchedWindow && event->type() == QEvent::Resize &&
        nodeListMetrics(_watchedWindow->height()).compact != _metrics.compact)
        sync();
    return QWidget::eventFilter(watched, event);
}

} // namespace vorn::app
