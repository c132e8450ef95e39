/*
 * Offers two routing modes on a bottom sheet and passes a confirmed pick to a callback. A detached
 * coroutine shows the sheet, waits for it to close and then awaits the callback. The sheet keeps
 * the mode in use apart from the tapped one, and only a differing pick can be confirmed.
 */
#include "app/screens/mode_selection_drawer.h"

#include "app/kit/modal.h"
#include "app/l10n_ext.h"
#include "app/routing_rules.h"
#include "platform/async/task.h"

namespace vorn::app {

namespace {
constexpr int kDescriptionSize = 12;
constexpr double kChosenDescriptionOpacity = 0.8;

QCoro::Task<> runModeSelection(QWidget *context, QString currentMode, ModeChangedCallback onChanged)
{
    auto *sheet = new ModeSelectionSheet(context, std::move(currentMode));
    const std::optional<QString> chosen = co_await kit::showModalBottomSheet<QString>(context, sheet);
    // An empty result, as when no mode was confirmed, skips the callback, and so does an empty
    // callback.
    if (chosen && onChanged) {
        QCoro::Task<> applying = onChanged(*chosen);
        co_await std::move(applying);
    }
}
} // namespace

// The chosen mode is initialised from the normalised current one, so _currentMode must be declared
// before _chosenMode in the class.
ModeSelectionSheet::ModeSelectionSheet(QWidget *context, QString currentMode)
    : ChoiceSheet(context, localText(AppText::modeSheetTitle), localText(AppText::modeSheetExplanation)),
      _currentMode(VpnRoutingMode::normalize(currentMode)), _chosenMode(_currentMode)
{
    const std::pair<const char *, AppText> modes[] = {
        {VpnRoutingMode::kRule, AppText::modeRuleDescription},
        {VpnRoutingMode::kGlobal, AppText::modeGlobalDescription},
    };
    for (const auto &[word, description] : modes) {
        const QString mode = QString::fromLatin1(word);
        auto *card = new ChoiceCard([mode] { return VpnRoutingMode::labelFor(mode); }, localText(description));
        card->setSubtitleStyle(kDescriptionSize, kChosenDescriptionOpacity);
        connect(card, &QAbstractButton::clicked, this, [this, mode] { choose(mode); });
        cardColumn()->addWidget(card);
        _cards.emplace_back(mode, card);
    }
    connect(confirmButton(), &QAbstractButton::clicked, this, [this] {
        // Repeats the condition that disables the button, so the sheet never returns the mode
        // already in use.
        if (_chosenMode != _currentMode)
            kit::closeModal(this, _chosenMode);
    });
    refresh();
}

ChoiceCard *ModeSelectionSheet::card(const QString &mode) const
{
    for (const auto &[word, card] : _cards) {
        if (word == mode)
            return card;
    }
    // The match is exact and the argument is not normalised; a word other than the two modes gives
    // null.
    return nullptr;
}

void ModeSelectionSheet::choose(const QString &mode)
{
    _chosenMode = mode;
    refresh();
}

void ModeSelectionSheet::refresh()
{
    for (const auto &[mode, card] : _cards)
        card->setChosen(mode == _chosenMode);
    // With global in use, tapping rule enables the button and shows the confirm text; tapping
    // global again disables it.
    const bool unchanged = _chosenMode == _currentMode;
    confirmButton()->setEnabled(!unchanged);
    confirmButton()->setText(localText(unchanged ? AppText::alreadyUsingMode : AppText::confirmAction));
}

void showModeSelectionDrawer(QWidget *context, QString currentMode, ModeChangedCallback onChanged)
{
    platform::detach(runModeSelection(context, std::move(currentMode), std::move(onChanged)));
}

} // namespace vorn::app
