/*
 * Lets callers await or test each piece without building a widget: the dialog tasks finish at once
 * and the page builders return null.
 */
#include "app/screens/pending_pieces.h"

#include "app/screens/settings_tab.h"

namespace vorn::app::pending {

QCoro::Task<std::optional<PlanSelectionResult>> showPlanSelectionDrawer(QWidget *, PlanLoader loader,
                                                                        std::vector<MyService> services)
{
    for (const MyService &service : services) {
        if (!service.isSelectable())
            continue;
        // A loader that throws ends the coroutine here: the exception reaches the awaiting caller
        // and later services are not tried.
        AppData data = co_await loader(service);
        co_return PlanSelectionResult{service, std::move(data)};
    }
    co_return std::nullopt;
}

QCoro::Task<> showNoAvailableServicesDialog(QWidget *, QString)
{
    co_return;
}

QCoro::Task<> showAppUpdateDialog(QWidget *, UpdateCheckResult, std::function<void(const QString &)>)
{
    co_return;
}

QWidget *createAdvancedSettingsPage(const SettingsTabValues &)
{
    return nullptr;
}

QWidget *createRoutingRulesPage(const RoutingRules &, bool)
{
    return nullptr;
}

} // namespace vorn::app::pending
