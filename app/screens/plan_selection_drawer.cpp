/*
 * Runs the choice of a service, and the offer to buy one, as awaitable modals. A card click moves
 * the chosen index, confirming starts a detached load, and a successful load closes the sheet with
 * the service and its data. The sheet and the load share a track object that the load also holds
 * by itself, so the end of a late call can still be reported once the widget is gone. Busy flags
 * stop a second load or page opening, and the refresh methods carry the state over to the widgets
 * after a change.
 */
#include "app/screens/plan_selection_drawer.h"

#include "app/kit/errors.h"
#include "app/kit/icons.h"
#include "app/kit/modal.h"
#include "app/kit/shell.h"
#include "app/l10n_ext.h"
#include "app/screens/screen_links.h"
#include "platform/async/task.h"

#include <QVBoxLayout>

namespace vorn::app {

namespace {
constexpr double kServiceListHeightFraction = 0.45;
// The sheet may grow to hold the list at its limit with the title and button.
constexpr double kServiceSheetHeightFraction = 0.9;
constexpr const char *kPurchaseDestination = "clientarea:shopping_cart";

QString text(AppText key)
{
    return appL10n().text(key);
}

// The message of a failed load: the message of a sign-in or core failure, a
// platform error's own message, else the fixed text.
QString loadFailureMessage(std::exception_ptr error)
{
    // Rethrowing gives access to the type behind the exception_ptr; whatever is not a
    // LoginException leaves the try block and gets its text from noticeMessageFor.
    try {
        std::rethrow_exception(error);
    } catch (const LoginException &e) {
        return e.message();
    } catch (...) {
    }
    return kit::noticeMessageFor(error, text(AppText::planServiceUnavailable));
}
} // namespace

// What the caller learns of the loader: whether it was called, and when the
// last call has ended after the sheet closed. Shared by the sheet and its
// loader calls, which may outlive it.
struct PlanSelectionSheet::LoaderTrack {
    bool started = false;
    // Raised before the loader is called and lowered after it returns or throws, so zero means
    // that no call is pending.
    int running = 0;
    bool sheetClosed = false;
    platform::Completer<> done;

    // Called from the end of a load and from the closing of the sheet. If the sheet closes while
    // running is 1, the closing call does nothing and the load's own call, with running back at 0,
    // completes.
    void finishIfIdle()
    {
        if (sheetClosed && running == 0)
            done.complete();
    }
};

PlanSelectionSheet::PlanSelectionSheet(QWidget *context, PlanLoader loader, std::vector<MyService> services,
                                       std::shared_ptr<LoaderTrack> track)
    : ChoiceSheet(context, localText(AppText::planSheetTitle), localText(AppText::planSheetExplanation),
                  kServiceListHeightFraction),
      _loader(std::move(loader)), _services(std::move(services)), _track(std::move(track))
{
    for (size_t i = 0; i < _services.size(); ++i) {
        // The text closures keep their own copy of the service, so they hold no reference into
        // _services.
        const MyService service = _services[i];
        auto *card = new ChoiceCard([service] { return service.title(); }, [service] { return service.subtitle(); });
        // The title on one line, cut with an ellipsis.
        card->titleLabel()->setCutAllowed(true);
        if (!service.isSelectable())
            card->setUnavailable(localText(AppText::planServiceUnavailableLine));
        // The index fits both _services and _cards, since neither list changes after the
        // constructor; refresh() relies on that too.
        connect(card, &QAbstractButton::clicked, this, [this, i] { choose(static_cast<int>(i)); });
        cardColumn()->addWidget(card);
        _cards.push_back(card);
    }
    updateListHeight();
    connect(confirmButton(), &QAbstractButton::clicked, this, &PlanSelectionSheet::confirm);
    confirmButton()->setText(localText(AppText::confirmAction));
    refresh();
}

void PlanSelectionSheet::choose(int index)
{
    // The bounds are checked before the vector is indexed: with 3 services, -1 and 3 both stop
    // here. A rejected choice leaves the earlier choice and its error text as they were.
    if (_isLoading || index < 0 || index >= static_cast<int>(_services.size()) ||
        !_services[static_cast<size_t>(index)].isSelectable())
        return;
    _chosenIndex = index;
    _errorText.clear();
    refresh();
}

void PlanSelectionSheet::confirm()
{
    if (_isLoading)
        return;
    // The initial index 0 has not passed through choose(), so an empty list (0 < 0 is false) or an
    // unselectable first service is caught here and ends in the error text.
    const bool chosenUsable = _chosenIndex >= 0 && _chosenIndex < static_cast<int>(_services.size()) &&
                              _services[static_cast<size_t>(_chosenIndex)].isSelectable();
    if (!chosenUsable) {
        _errorText = text(AppText::planServiceUnavailable);
        refresh();
        return;
    }
    // Must be set before load() is called: a QCoro task starts running at once, so a loader that
    // fails without suspending has already reset the flag by the time the call returns.
    _isLoading = true;
    _errorText.clear();
    refresh();
    platform::detach(load(_services[static_cast<size_t>(_chosenIndex)]));
}

QCoro::Task<> PlanSelectionSheet::load(MyService service)
{
    // Everything the call needs after the sheet has gone lives in the frame.
    const std::shared_ptr<LoaderTrack> track = _track;
    const PlanLoader loader = _loader;
    // After the first suspension the sheet may have been destroyed, so each later use of its
    // members sits behind this guard; the track and the loader are reached through the frame's
    // copies.
    const kit::LifetimeGuard alive(this);
    track->started = true;
    ++track->running;
    std::optional<AppData> appData;
    std::exception_ptr failure;
    try {
        // The call itself is inside the try, so a loader that throws before handing back a task is
        // treated like one whose task fails.
        QCoro::Task<AppData> loading = loader(service);
        appData = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Lowered before the sheet is closed: should closing resume showPlanSelectionDrawer at once,
    // its finishIfIdle() already finds the count at zero.
    --track->running;
    if (alive) {
        if (appData) {
            // _isLoading stays true on success, so no further choice or confirm is accepted while
            // the sheet goes away.
            kit::closeModal(this, PlanSelectionResult{std::move(service), std::move(*appData)});
        } else {
            // The chosen index is kept, so confirming again retries the same service.
            _isLoading = false;
            _errorText = loadFailureMessage(failure);
            refresh();
        }
    }
    // Outside the guard's check on purpose: when the sheet closed during the load, this is the
    // call that completes the track.
    track->finishIfIdle();
}

void PlanSelectionSheet::refresh()
{
    // An unselectable service is not marked as chosen even when the index points at it, as it does
    // at the start if the first service is unusable.
    for (size_t i = 0; i < _cards.size(); ++i)
        _cards[i]->setChosen(static_cast<int>(i) == _chosenIndex && _services[i].isSelectable());
    setErrorText(_errorText);
    confirmButton()->setBusy(_isLoading);
}

QCoro::Task<PlanSelectionOutcome> showPlanSelectionDrawer(QWidget *context, PlanLoader loader,
                                                          std::vector<MyService> services)
{
    // Created here and not inside the sheet, because it is read after the modal has closed, when
    // the sheet may no longer exist.
    auto track = std::make_shared<PlanSelectionSheet::LoaderTrack>();
    auto *sheet = new PlanSelectionSheet(context, std::move(loader), std::move(services), track);
    std::optional<PlanSelectionResult> result = co_await kit::showModalBottomSheet<PlanSelectionResult>(
        context, sheet, kit::ModalOptions{.maxHeightFraction = kServiceSheetHeightFraction});
    // The flag has to precede the call, which checks it. Without this call, a sheet closed with no
    // load running would leave a caller waiting for loaderDone forever.
    track->sheetClosed = true;
    track->finishIfIdle();
    co_return PlanSelectionOutcome{std::move(result), track->started, track->done};
}

// ---- No-services dialog

NoAvailableServicesDialog::NoAvailableServicesDialog(QString sessionToken, QWidget *parent)
    : QWidget(parent), _sessionToken(std::move(sessionToken)),
      _purchase(new kit::PrimaryButton(localText(AppText::noServicesPurchase))),
      _later(new kit::LinkButton(localText(AppText::noServicesLater), kit::ColorRole::textMuted))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 28, 24, 16);
    column->setSpacing(0);
    auto *icon = new kit::IconView("shopping_cart", 48, kit::ColorRole::primary);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(14);
    auto *title = new kit::Label(localText(AppText::noServicesTitle), kit::ColorRole::textPrimary, 18, QFont::DemiBold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    column->addSpacing(8);
    auto *message = new kit::Label(localText(AppText::noServicesText), kit::ColorRole::textMuted, 14);
    message->setAlignment(Qt::AlignHCenter);
    message->setWordWrap(true);
    column->addWidget(message);
    column->addSpacing(22);
    column->addWidget(_purchase);
    column->addSpacing(6);
    column->addWidget(_later, 0, Qt::AlignHCenter);
    connect(_purchase, &QAbstractButton::clicked, this, [this] { platform::detach(openPurchasePage()); });
    connect(_later, &QAbstractButton::clicked, this, [this] {
        if (!_isOpening)
            kit::closeModal(this);
    });
}

// Keeps the dialog up until the page has opened. A false result or an exception leaves it standing
// with both buttons usable again, so the user can retry.
QCoro::Task<> NoAvailableServicesDialog::openPurchasePage()
{
    if (_isOpening)
        co_return;
    _isOpening = true;
    refresh();
    const kit::LifetimeGuard alive(this);
    std::exception_ptr failure;
    bool opened = false;
    try {
        WhmcsSsoTarget target;
        target.destination = QString::fromLatin1(kPurchaseDestination);
        // A named value, not a temporary, in the awaited call (GCC 12 may
        // destroy temporaries of a co_await expression twice).
        SsoPageNotices notices = ssoNoticesFor(this);
        QCoro::Task<bool> opening = openWhmcsSsoPage(_sessionToken, target, std::move(notices));
        opened = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (opened && alive)
        kit::closeModal(this);
    // The guard is asked again because closing the dialog may have destroyed it.
    if (alive) {
        _isOpening = false;
        refresh();
    }
    // Rethrown last, so the buttons are restored before the error goes on to whoever runs the
    // task.
    if (failure)
        std::rethrow_exception(failure);
}

void NoAvailableServicesDialog::refresh()
{
    _purchase->setBusy(_isOpening);
    _later->setEnabled(!_isOpening);
}

QCoro::Task<> showNoAvailableServicesDialog(QWidget *context, QString sessionToken)
{
    // The bool is discarded, so callers cannot tell an opened purchase page from a postponed one.
    co_await kit::showDialog<bool>(context, new NoAvailableServicesDialog(std::move(sessionToken)));
}

} // namespace vorn::app
