// The custom-rules editor: four multi-line fields (direct domains, proxy
// domains, direct IPs, proxy IPs), one entry per line, and "Save" in the app
// bar. Save parses and validates the texts (RoutingRules::fromMultilineInput),
// stores them and, while connected, pushes them to the core
// (RoutingRulesStore::saveAndApply); the page then closes with the saved rules.
// A failure shows its message as a notice and keeps the page open with the
// texts as typed. The back button closes the page without a result; both it
// and "Save" are disabled while a save runs.
//
//   const RoutingRulesPageOutcome outcome = co_await pushRoutingRulesPage(page, rules, isConnected);
//   if (outcome.saved) co_await onRoutingRulesChanged(*outcome.saved);
//   else if (outcome.storedWithoutApply) ...reload the rules from the store...
//
// `storedWithoutApply` tells that a save stored new rules but could not push them
// to the core, and the page was then left without a result: the store holds
// rules that the caller does not know yet.
#pragma once

#include "app/kit/controls.h"
#include "app/kit/multiline_field.h"
#include "app/l10n_ext.h"
#include "app/routing_rules.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

namespace vorn::app {

struct RoutingRulesPageOutcome {
    std::optional<RoutingRules> saved;
    bool storedWithoutApply = false;
};

class RoutingRulesPage : public QWidget {
    Q_OBJECT
public:
    RoutingRulesPage(RoutingRules routingRules, bool isConnected, QWidget *parent = nullptr);

    // Set once a save stored the rules but failed to push them; shared so that
    // it outlives the page.
    std::shared_ptr<const bool> storedWithoutApply() const { return _storedWithoutApply; }
    bool isSaving() const { return _isSaving; }

    kit::MultilineTextField *directDomainsField() const { return _directDomainsController; }
    kit::MultilineTextField *proxyDomainsField() const { return _proxyDomainsController; }
    kit::MultilineTextField *directIPsField() const { return _directIPsController; }
    kit::MultilineTextField *proxyIPsField() const { return _proxyIPsController; }
    kit::LinkButton *saveButton() const { return _save; }
    QAbstractButton *backButton() const { return _back; }

    QCoro::Task<> _saveAndPop();

private:
    kit::MultilineTextField *_buildRuleSection(QLayout *column, AppText title, AppText help,
                                               const QStringList &entries);
    void refresh();

    RoutingRules _routingRules;
    bool _isConnected;
    bool _isSaving = false;
    std::shared_ptr<bool> _storedWithoutApply = std::make_shared<bool>(false);

    kit::LinkButton *_back = nullptr;
    kit::LinkButton *_save = nullptr;
    kit::MultilineTextField *_directDomainsController = nullptr;
    kit::MultilineTextField *_proxyDomainsController = nullptr;
    kit::MultilineTextField *_directIPsController = nullptr;
    kit::MultilineTextField *_proxyIPsController = nullptr;
};

QCoro::Task<RoutingRulesPageOutcome> pushRoutingRulesPage(QWidget *context, RoutingRules routingRules,
                                                          bool isConnected);

} // namespace vorn::app
