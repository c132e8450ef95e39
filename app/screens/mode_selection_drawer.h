// The proxy-mode sheet: two cards, "rule" and "global", the current mode chosen
// at first. The confirm button is disabled and reads "Already using this mode"
// while the chosen mode is the current one. Confirm closes the sheet, then
// awaits the callback with the chosen mode; closing it from outside changes
// nothing.
//
//   showModeSelectionDrawer(page, state->proxyMode(),
//                           [state](QString mode) { return state->_onProxyModeChanged(mode); });
#pragma once

#include "app/screens/choice_sheet.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace vorn::app {

using ModeChangedCallback = std::function<QCoro::Task<>(QString)>;

// Returns at once; the callback runs after a confirmed change (an exception of
// it goes to the error hook of detached tasks).
void showModeSelectionDrawer(QWidget *context, QString currentMode, ModeChangedCallback onChanged);

// The content of the mode sheet (exposed for tests).
class ModeSelectionSheet : public ChoiceSheet {
    Q_OBJECT
public:
    ModeSelectionSheet(QWidget *context, QString currentMode);

    const QString &chosenMode() const { return _chosenMode; }
    ChoiceCard *card(const QString &mode) const;
    void choose(const QString &mode);

private:
    void refresh();

    QString _currentMode;
    QString _chosenMode;
    std::vector<std::pair<QString, ChoiceCard *>> _cards;
};

} // namespace vorn::app
