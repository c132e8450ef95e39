// Stand-ins for the sheets, dialogs and pages that the main screen, the settings
// tab and the sign-in page open, until their own units exist: the service
// drawer loads the first selectable service, the other pieces show nothing.
// Each is replaced, name for name, by the real piece.
#pragma once

#include "app/app_data.h"
#include "app/routing_rules.h"
#include "app/update_service.h"

#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace vorn::app {

struct SettingsTabValues;

struct PlanSelectionResult {
    MyService service;
    AppData appData;
};

using PlanLoader = std::function<QCoro::Task<AppData>(MyService)>;

namespace pending {

QCoro::Task<std::optional<PlanSelectionResult>> showPlanSelectionDrawer(QWidget *context, PlanLoader loader,
                                                                        std::vector<MyService> services);
QCoro::Task<> showNoAvailableServicesDialog(QWidget *context, QString sessionToken);
QCoro::Task<> showAppUpdateDialog(QWidget *context, UpdateCheckResult result,
                                  std::function<void(const QString &)> onMessage = {});

// The pages pushed from the settings tab (nullptr: not available yet).
QWidget *createAdvancedSettingsPage(const SettingsTabValues &values);
QWidget *createRoutingRulesPage(const RoutingRules &rules, bool isConnected);

} // namespace pending
} // namespace vorn::app
