// The service (plan) selection sheet and the no-services dialog.
//
//   showPlanSelectionDrawer(context, loader, services)
//       A modal sheet listing the account's services (the first one chosen at
//       first). Confirm runs the loader for the chosen service; on success the
//       sheet closes with the service and its app data, on failure it shows the
//       error under the list and stays open. Closing it from outside resolves at
//       once with no result, also while the loader runs; that loader call goes on
//       to its end, but its result is dropped.
//
//       The outcome tells the caller what the loader did, so that the caller can
//       put the core back on the current service when the sheet closed without a
//       result after a loader call had started (the loader hands the chosen
//       service's token to the core):
//           auto outcome = co_await showPlanSelectionDrawer(page, loader, services);
//           if (outcome.result) { ...store and switch to outcome.result->service... }
//           else if (outcome.loaderStarted) {
//               co_await outcome.loaderDone.future();   // the late call has ended
//               ...hand the core the current service again...
//           }
//
//   showNoAvailableServicesDialog(context, sessionToken)
//       A centred dialog that offers the purchase page of the billing client
//       area (through openWhmcsSsoPage, which shows its own notices); completes
//       when the dialog has closed.
#pragma once

#include "app/app_data.h"
#include "app/auth_service.h"
#include "app/kit/controls.h"
#include "app/screens/choice_sheet.h"
#include "platform/async/completer.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::app {

struct PlanSelectionResult {
    MyService service;
    AppData appData;
};

// Loads the app data of a service (it may fail with LoginException,
// CoreRequestException, a platform error or any other error).
using PlanLoader = std::function<QCoro::Task<AppData>(MyService)>;

struct PlanSelectionOutcome {
    // Confirmed and loaded; none when the sheet was closed without a result.
    std::optional<PlanSelectionResult> result;
    // Whether the loader was called while the sheet stood.
    bool loaderStarted = false;
    // Completes when the sheet has closed and no loader call runs any more (at
    // once when none was running).
    platform::Completer<> loaderDone;
    bool loaderFinished() const { return loaderDone.isCompleted(); }
};

QCoro::Task<PlanSelectionOutcome> showPlanSelectionDrawer(QWidget *context, PlanLoader loader,
                                                          std::vector<MyService> services);

QCoro::Task<> showNoAvailableServicesDialog(QWidget *context, QString sessionToken);

// The content of the service sheet (exposed for tests).
class PlanSelectionSheet : public ChoiceSheet {
    Q_OBJECT
public:
    struct LoaderTrack;
    PlanSelectionSheet(QWidget *context, PlanLoader loader, std::vector<MyService> services,
                       std::shared_ptr<LoaderTrack> track);

    int chosenIndex() const { return _chosenIndex; }
    bool isLoading() const { return _isLoading; }
    const QString &errorText() const { return _errorText; }
    ChoiceCard *card(int index) const { return _cards.at(static_cast<size_t>(index)); }
    int cardCount() const { return static_cast<int>(_cards.size()); }

    void choose(int index);
    void confirm();

private:
    QCoro::Task<> load(MyService service);
    void refresh();

    PlanLoader _loader;
    std::vector<MyService> _services;
    std::shared_ptr<LoaderTrack> _track;
    std::vector<ChoiceCard *> _cards;
    int _chosenIndex = 0;
    bool _isLoading = false;
    QString _errorText;
};

// The content of the no-services dialog (exposed for tests).
class NoAvailableServicesDialog : public QWidget {
    Q_OBJECT
public:
    NoAvailableServicesDialog(QString sessionToken, QWidget *parent = nullptr);

    bool isOpening() const { return _isOpening; }
    kit::PrimaryButton *purchaseButton() const { return _purchase; }
    kit::LinkButton *laterButton() const { return _later; }

private:
    QCoro::Task<> openPurchasePage();
    void refresh();

    QString _sessionToken;
    kit::PrimaryButton *_purchase;
    kit::LinkButton *_later;
    bool _isOpening = false;
};

} // namespace vorn::app
