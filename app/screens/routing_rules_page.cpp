/*
 * Edits routing rules as text and reports to an awaiting caller what became of them. The
 * constructor fills the fields from the given rules; a save parses the texts, awaits the store and
 * pops the page with the parsed rules, while a failure leaves the page open. Besides the popped
 * result, the caller reads a shared flag telling that the store changed although no result came
 * back.
 */
#include "app/screens/routing_rules_page.h"

#include "app/core_request.h"
#include "app/kit/errors.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/l10n_ext.h"
#include "app/screens/pushed_page.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"

#include <QVBoxLayout>

namespace vorn::app {

namespace {
QString text(AppText key)
{
    return appL10n().text(key);
}

// The message of a failed save: a validation or core failure's own message, a
// platform error's message, else the fixed text (and a debug line).
QString saveFailureMessage(std::exception_ptr error)
{
    // Rethrowing sorts out the two exception types that carry their own message; the others fall
    // through to the general classification.
    try {
        std::rethrow_exception(error);
    } catch (const RoutingRulesValidationException &e) {
        return e.message();
    } catch (const CoreRequestException &e) {
        return e.message();
    } catch (...) {
    }
    const kit::ClassifiedError classified = kit::classifyError(error);
    // The user sees no detail of an unclassified error, so its description is written to the log.
    if (classified.kind == kit::ErrorKind::other)
        platform::debugLog("[RoutingRulesPage] save failed: " + platform::describeException(error));
    return kit::noticeMessageFor(error, text(AppText::rulesSaveFailed));
}
} // namespace

RoutingRulesPage::RoutingRulesPage(RoutingRules routingRules, bool isConnected, QWidget *parent)
    : QWidget(parent), _routingRules(std::move(routingRules)), _isConnected(isConnected)
{
    // Created before the frame because it is passed in as an app bar action, whereas the back
    // button comes out of the frame.
    _save = new kit::LinkButton(localText(AppText::rulesSave), kit::ColorRole::secondary);
    connect(_save, &QAbstractButton::clicked, this, [this] { platform::detach(_saveAndPop()); });
    const PushedPageFrame frame = buildPushedPage(this, localText(AppText::rulesTitle), {_save});
    // Disabled while a save runs.
    _back = frame.back;
    QVBoxLayout *cards = frame.cards;

    auto *hint = new kit::Card;
    auto *hintText = new kit::Label(localText(AppText::rulesHintCard), kit::ColorRole::textSecondary, 13);
    hintText->setWordWrap(true);
    hint->body()->addWidget(hintText);
    cards->addWidget(hint);
    _directDomainsController = _buildRuleSection(cards, AppText::rulesDirectDomainsTitle,
                                                 AppText::rulesDirectDomainsHelp, _routingRules.directDomains());
    _proxyDomainsController = _buildRuleSection(cards, AppText::rulesProxyDomainsTitle, AppText::rulesProxyDomainsHelp,
                                                _routingRules.proxyDomains());
    _directIPsController =
        _buildRuleSection(cards, AppText::rulesDirectIPsTitle, AppText::rulesDirectIPsHelp, _routingRules.directIPs());
    _proxyIPsController =
        _buildRuleSection(cards, AppText::rulesProxyIPsTitle, AppText::rulesProxyIPsHelp, _routingRules.proxyIPs());
    cards->addStretch();
    // Uses both the save and the back button, so it has to run after the frame is built.
    refresh();
}

// The returned field belongs to its card through the Qt parent chain; the page keeps a plain
// pointer to read the text at save time.
kit::MultilineTextField *RoutingRulesPage::_buildRuleSection(QLayout *column, AppText title, AppText help,
                                                             const QStringList &entries)
{
    auto *card = new kit::Card;
    card->body()->setSpacing(6);
    card->body()->addWidget(new kit::Label(localText(title), kit::ColorRole::textPrimary, 16, QFont::DemiBold));
    auto *helpLine = new kit::Label(localText(help), kit::ColorRole::textMuted, 13);
    helpLine->setWordWrap(true);
    card->body()->addWidget(helpLine);
    card->body()->addSpacing(4);
    auto *field = new kit::MultilineTextField(localText(AppText::rulesFieldHint));
    // Writes the entries in the multi-line form that fromMultilineInput() parses back on saving.
    field->setText(RoutingRules::formatMultilineInput(entries));
    card->body()->addWidget(field);
    column->addWidget(card);
    return field;
}

void RoutingRulesPage::refresh()
{
    _save->setText(localText(_isSaving ? AppText::rulesSaving : AppText::rulesSave));
    _save->setRole(_isSaving ? kit::ColorRole::textMuted : kit::ColorRole::secondary);
    _save->setEnabled(!_isSaving);
    _back->setEnabled(!_isSaving);
}

QCoro::Task<> RoutingRulesPage::_saveAndPop()
{
    if (_isSaving)
        co_return;
    _isSaving = true;
    refresh();
    const kit::LifetimeGuard alive(this);
    // The frame holds its own reference, because the flag may have to be set after the page was
    // destroyed during the await.
    const std::shared_ptr<bool> storedWithoutApply = _storedWithoutApply;
    // Stays empty when parsing throws, which lets the check after the try tell rejected input from
    // a failure in saveAndApply().
    std::optional<RoutingRules> rules;
    std::exception_ptr failure;
    try {
        rules = RoutingRules::fromMultilineInput({
            .directDomains = _directDomainsController->text(),
            .directIPs = _directIPsController->text(),
            .proxyDomains = _proxyDomainsController->text(),
            .proxyIPs = _proxyIPsController->text(),
        });
        QCoro::Task<> saving = RoutingRulesStore::saveAndApply(*rules, _isConnected);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    // The store goes first and the push after it: a failure that left the
    // store holding the new rules came from the push.
    if (failure && rules && RoutingRulesStore::loadRules() == *rules)
        *storedWithoutApply = true;
    // Comes after the flag is set, so a page closed during the save still reports stored rules;
    // from here on the members are used.
    if (!alive)
        co_return;
    if (!failure) {
        // _isSaving is left on after success, so the page accepts no second save while it closes.
        if (kit::Navigator *navigator = kit::navigatorOf(this))
            navigator->popPage(this, *rules);
        co_return;
    }
    // The fields are not touched, so the user can correct the typed text and save again.
    showAppSnackBarMessage(this, saveFailureMessage(failure));
    _isSaving = false;
    refresh();
}

QCoro::Task<RoutingRulesPageOutcome> pushRoutingRulesPage(QWidget *context, RoutingRules routingRules, bool isConnected)
{
    // An unmounted context or one without a navigator yields an empty outcome, which looks the
    // same to the caller as a page left without saving.
    kit::Navigator *navigator = kit::isMounted(context) ? kit::navigatorOf(context) : nullptr;
    if (!navigator)
        co_return RoutingRulesPageOutcome{};
    auto *page = new RoutingRulesPage(std::move(routingRules), isConnected);
    // Taken before the push, since the page may be gone once the push completes.
    const std::shared_ptr<const bool> stored = page->storedWithoutApply();
    RoutingRulesPageOutcome outcome;
    outcome.saved = co_await navigator->push<RoutingRules>(page);
    // The page does not clear its flag, so a saved result takes precedence. If a first save stores
    // but fails to push and a second succeeds, the flag is still true, yet the outcome reports
    // false along with the saved rules.
    outcome.storedWithoutApply = !outcome.saved && *stored;
    co_return outcome;
}

} // namespace vorn::app
