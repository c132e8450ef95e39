/*
 * Builds the advanced settings page and the sheet that asks for a proxy port, and carries the
 * user's changes to the main screen's controller. The page draws its controls from its own copies
 * of the settings: a click starts a handler, the handler awaits the matching callback, and the
 * copies are then refreshed from the controller and drawn again. Callbacks may overlap, so
 * _pending records the settings still being changed and the refresh skips those. Coroutines here
 * can outlive the page, which is why they check a lifetime guard before touching members after an
 * await.
 */
#include "app/screens/advanced_settings_page.h"

#include "app/desktop_launch.h"
#include "app/desktop_prefs.h"
#include "app/kit/modal.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/main_screen_state.h"
#include "app/screens/pushed_page.h"
#include "app/terminal_proxy.h"
#include "app/vpn_tunnel.h"
#include "platform/async/task.h"
#include "platform/clipboard.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace vorn::app {

namespace {
// Looks the text up once, in the language current at the call; used for one-off notices.
QString text(AppText key)
{
    return appL10n().text(key);
}

// A framed field: the sheet's surface with a hairline border.
class FieldFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The half-pixel inset centres the 1-pixel pen inside the widget: at width 100 the outline
    // runs from 0.5 to 99.5, so the stroke covers whole pixels and is not clipped at the edges.
    // Colours are read on each paint, so a repaint picks up the current theme.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(kit::colors().divider, 1));
        painter.setBrush(kit::colors().surfaceSecondary);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
};
} // namespace

// ---- Page

AdvancedSettingsPage::Fields AdvancedSettingsPage::fieldsFor(const std::shared_ptr<MainScreenState> &state)
{
    // The callbacks hold the controller weakly, so an open page does not keep it alive.
    const std::weak_ptr<MainScreenState> weak = state;
    // Turns a controller method into a switch callback. The locked pointer lives in the coroutine
    // frame, so the controller stays alive until the awaited handler has finished; if it is
    // already gone, the callback completes without doing anything.
    const auto forward = [weak](QCoro::Task<> (MainScreenState::*handler)(bool)) -> SwitchCallback {
        return [weak, handler](bool value) -> QCoro::Task<> {
            if (const auto locked = weak.lock())
                co_await ((*locked).*handler)(value);
        };
    };
    Fields fields;
    fields.proxyPort = state->proxyPort();
    fields.onProxyPortChanged = [weak](int port) -> QCoro::Task<> {
        if (const auto locked = weak.lock())
            co_await locked->_onProxyPortChanged(port);
    };
    fields.systemProxyAutoEnabled = state->systemProxyAutoEnabled();
    fields.onSystemProxyAutoEnabledChanged = forward(&MainScreenState::_onSystemProxyAutoEnabledChanged);
    fields.allowLanEnabled = state->allowLanEnabled();
    fields.onAllowLanEnabledChanged = forward(&MainScreenState::_onAllowLanEnabledChanged);
    fields.wintunEnabled = state->wintunEnabled();
    fields.onWintunEnabledChanged = forward(&MainScreenState::_onWintunEnabledChanged);
    fields.autoConnectOnLaunch = state->autoConnectOnLaunch();
    fields.onAutoConnectOnLaunchChanged = forward(&MainScreenState::_onAutoConnectOnLaunchChanged);
    fields.trayIconVisible = state->trayIconVisible();
    fields.onTrayIconVisibleChanged = forward(&MainScreenState::_onTrayIconVisibleChanged);
    // With the controller gone this yields the struct's defaults: port 7897, tray icon shown, the
    // other switches off.
    fields.currentValues = [weak]() -> AdvancedSettingsValues {
        const auto locked = weak.lock();
        if (!locked)
            return {};
        // The values are matched by position, so their order must follow the members of
        // AdvancedSettingsValues; two swapped bools would still compile.
        return {locked->proxyPort(),     locked->systemProxyAutoEnabled(), locked->allowLanEnabled(),
                locked->wintunEnabled(), locked->autoConnectOnLaunch(),    locked->trayIconVisible()};
    };
    return fields;
}

// The copies are read from _fields, not from the parameter, which has been moved from by then.
// This relies on _fields being declared before them in the class.
AdvancedSettingsPage::AdvancedSettingsPage(Fields fields, QWidget *parent)
    : QWidget(parent), _fields(std::move(fields)), _proxyPort(_fields.proxyPort),
      _systemProxyAutoEnabled(_fields.systemProxyAutoEnabled), _allowLanEnabled(_fields.allowLanEnabled),
      _wintunEnabled(_fields.wintunEnabled), _autoConnectOnLaunch(_fields.autoConnectOnLaunch),
      _trayIconVisible(_fields.trayIconVisible)
{
    const PushedPageFrame frame = buildPushedPage(this, localText(AppText::advancedTitle));
    _back = frame.back;
    QVBoxLayout *cards = frame.cards;

    auto *first = new kit::Card;
    first->body()->setContentsMargins(0, 4, 0, 4);
    first->body()->setSpacing(0);
    auto *portTrailing = new QWidget;
    auto *portRow = new QHBoxLayout(portTrailing);
    portRow->setContentsMargins(0, 0, 0, 0);
    portRow->setSpacing(4);
    _portText = new kit::Label({}, kit::ColorRole::textSecondary, 15);
    portRow->addWidget(_portText);
    portRow->addWidget(new kit::IconView("chevron_right", 16, kit::ColorRole::textSecondary));
    // Lets clicks on the number or the chevron reach the row beneath, which is the button.
    portTrailing->setAttribute(Qt::WA_TransparentForMouseEvents);
    _portRow = new kit::SettingsRow("pin", localText(AppText::proxyPortTitle), {}, portTrailing);
    connect(_portRow, &QAbstractButton::clicked, this, [this] {
        // The port is read at the click, so the sheet starts from the latest copy. Its callback
        // runs later, when the page may have been destroyed, hence the QPointer instead of a plain
        // this.
        showProxyPortDrawer(this, _proxyPort,
                            [guard = QPointer<AdvancedSettingsPage>(this)](int port) -> QCoro::Task<> {
                                if (guard)
                                    co_await guard->_handleProxyPortChanged(port);
                            });
    });
    first->body()->addWidget(_portRow);
    _copyRow = new kit::SettingsRow("content_copy", localText(AppText::copyTerminalProxyTitle),
                                    localText(AppText::copyTerminalProxyDescription));
    connect(_copyRow, &QAbstractButton::clicked, this, [this] { _copyTerminalProxy(); });
    first->body()->addWidget(_copyRow);
    // The click handlers are synchronous, so each one starts its coroutine and detaches it instead
    // of waiting for the result.
    _allowLanSwitch = addSwitchRow(first, "wifi", AppText::allowLanTitle, AppText::allowLanDescription,
                                   [this](bool v) { platform::detach(_handleAllowLanChanged(v)); });
    _systemProxySwitch = addSwitchRow(first, "public", AppText::systemProxyTitle, AppText::systemProxyDescription,
                                      [this](bool v) { platform::detach(_handleSystemProxyChanged(v)); });
    _tunSwitch = addSwitchRow(first, "wifi_tethering", AppText::tunModeTitle, AppText::tunModeDescription,
                              [this](bool v) { platform::detach(_handleTunChanged(v)); });
    cards->addWidget(first);

    auto *second = new kit::Card;
    second->body()->setContentsMargins(0, 4, 0, 4);
    second->body()->setSpacing(0);
    _traySwitch = addSwitchRow(second, "inbox", AppText::showTrayIconTitle, AppText::showTrayIconDescription,
                               [this](bool v) { platform::detach(_handleTrayIconVisibleChanged(v)); });
    _autoConnectSwitch =
        addSwitchRow(second, "power_settings_new", AppText::autoConnectTitle, AppText::autoConnectDescription,
                     [this](bool v) { platform::detach(_handleAutoConnectOnLaunchChanged(v)); });
    cards->addWidget(second);
    cards->addStretch();

    // The last row of each card has no divider.
    qobject_cast<kit::SettingsRow *>(_tunSwitch->parentWidget())->setShowDivider(false);
    // Relies on the row being the switch's direct parent. A wrapper widget between the two would
    // make the cast return null.
    qobject_cast<kit::SettingsRow *>(_autoConnectSwitch->parentWidget())->setShowDivider(false);
    // Fills the port label, which was created empty, and sets the switches. It dereferences every
    // control, so it must come after all of them are built.
    syncControls();
}

// Listens to clicked, not toggled: setChecked in syncControls does not emit clicked, so redrawing
// a switch cannot start its handler again.
kit::Switch *AdvancedSettingsPage::addSwitchRow(kit::Card *card, std::string icon, AppText title, AppText description,
                                                std::function<void(bool)> handler)
{
    auto *toggle = new kit::Switch;
    auto *row = new kit::SettingsRow(std::move(icon), localText(title), localText(description), toggle);
    // A tap flips the switch; the page then shows its copy again, which the
    // handler has set when the change goes ahead.
    connect(toggle, &QAbstractButton::clicked, this, [this, handler = std::move(handler)](bool value) {
        // A QCoro task runs at once up to its first suspension, so an ordinary handler has already
        // stored the new value when syncControls runs. The TUN handler has not while it waits for
        // the helper service, so its switch goes back to off for that time.
        handler(value);
        syncControls();
    });
    card->body()->addWidget(row);
    return toggle;
}

AdvancedSettingsValues AdvancedSettingsPage::shownValues() const
{
    return {_proxyPort,     _systemProxyAutoEnabled, _allowLanEnabled,
            _wintunEnabled, _autoConnectOnLaunch,    _trayIconVisible};
}

// The port has no bool copy and would end up at the tray icon's flag, so callers must pass only
// switch settings; readBack treats the port separately.
bool &AdvancedSettingsPage::copyOf(Setting setting)
{
    switch (setting) {
    case Setting::systemProxy:
        return _systemProxyAutoEnabled;
    case Setting::allowLan:
        return _allowLanEnabled;
    case Setting::tun:
        return _wintunEnabled;
    case Setting::autoConnect:
        return _autoConnectOnLaunch;
    case Setting::tray:
    case Setting::port:
        break;
    }
    return _trayIconVisible;
}

// Draws from the copies alone and does not ask the controller, so it can be called at any point to
// undo a switch position that no copy backs.
void AdvancedSettingsPage::syncControls()
{
    _portText->setText(QString::number(_proxyPort));
    const std::pair<kit::Switch *, bool> switches[] = {
        {_allowLanSwitch, _allowLanEnabled},
        {_systemProxySwitch, _systemProxyAutoEnabled},
        {_tunSwitch, _wintunEnabled},
        {_traySwitch, _trayIconVisible},
        {_autoConnectSwitch, _autoConnectOnLaunch},
    };
    for (const auto &[toggle, on] : switches) {
        if (toggle->isChecked() != on)
            toggle->setChecked(on);
    }
}

// Example: LAN access has just been switched on and its callback is still running when the system
// proxy's callback ends. The controller may still report LAN as off, but allowLan is in _pending,
// so its copy stays on until its own callback finishes. Without currentValues the copies are
// simply drawn again.
void AdvancedSettingsPage::readBack()
{
    if (_fields.currentValues) {
        const AdvancedSettingsValues now = _fields.currentValues();
        if (!_pending.contains(Setting::port))
            _proxyPort = now.proxyPort;
        const std::pair<Setting, bool> values[] = {
            {Setting::systemProxy, now.systemProxyAutoEnabled},
            {Setting::allowLan, now.allowLanEnabled},
            {Setting::tun, now.wintunEnabled},
            {Setting::autoConnect, now.autoConnectOnLaunch},
            {Setting::tray, now.trayIconVisible},
        };
        for (const auto &[setting, value] : values) {
            if (!_pending.contains(setting))
                copyOf(setting) = value;
        }
    }
    syncControls();
}

// The failure is stored instead of leaving the coroutine directly, so that the pending mark is
// removed on success and on error alike. If the page has gone, no member is touched, the error is
// dropped and the result is false; callers must then stop using the page.
QCoro::Task<bool> AdvancedSettingsPage::whileChanging(Setting setting, std::function<QCoro::Task<>()> work)
{
    const kit::LifetimeGuard alive(this);
    // Keeps the iterator so that only this call's entry is erased. With two overlapping changes of
    // one setting the multiset holds two entries, and the setting stays pending until the second
    // ends; erasing by key would remove both.
    const auto pending = _pending.insert(setting);
    std::exception_ptr failure;
    try {
        co_await work();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return false;
    _pending.erase(pending);
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

// Stores and shows the value before the callback runs, so the switch reacts at once; the read-back
// afterwards replaces it with what the controller really holds. The callback is taken by value and
// so lives in the coroutine frame, independent of the page's _fields.
QCoro::Task<> AdvancedSettingsPage::changeSwitch(Setting setting, bool value, SwitchCallback callback)
{
    copyOf(setting) = value;
    syncControls();
    // Named values, not temporaries, in the awaited call (GCC 12 may destroy
    // temporaries of a co_await expression twice).
    std::function<QCoro::Task<>()> work = [callback, value]() -> QCoro::Task<> {
        if (callback)
            co_await callback(value);
    };
    QCoro::Task<bool> changing = whileChanging(setting, std::move(work));
    // False means the page is gone, so readBack must not run.
    if (co_await std::move(changing))
        readBack();
}

QCoro::Task<> AdvancedSettingsPage::_handleAllowLanChanged(bool value)
{
    return changeSwitch(Setting::allowLan, value, _fields.onAllowLanEnabledChanged);
}

QCoro::Task<> AdvancedSettingsPage::_handleSystemProxyChanged(bool value)
{
    return changeSwitch(Setting::systemProxy, value, _fields.onSystemProxyAutoEnabledChanged);
}

QCoro::Task<> AdvancedSettingsPage::_handleTrayIconVisibleChanged(bool value)
{
    return changeSwitch(Setting::tray, value, _fields.onTrayIconVisibleChanged);
}

// Turning TUN on has two stages: the helper service is secured first, and only then is the copy
// changed and the controller told. Turning it off skips the first stage.
QCoro::Task<> AdvancedSettingsPage::_handleTunChanged(bool value)
{
    if (value) {
        // The switch stays off while the helper service is asked for.
        auto ready = std::make_shared<bool>(false);
        // The result travels through a shared flag because whileChanging accepts only work that
        // returns nothing. Running it there also marks TUN as pending, so another setting's
        // read-back leaves its copy alone meanwhile.
        std::function<QCoro::Task<>()> ask = [ready]() -> QCoro::Task<> {
            *ready = co_await VpnTunnel::ensureHelperService();
        };
        QCoro::Task<bool> asking = whileChanging(Setting::tun, std::move(ask));
        if (!co_await std::move(asking))
            co_return;
        // The copy was not changed, so drawing the controls again shows the switch as off.
        if (!*ready) {
            showAppSnackBarMessage(this, QString::fromUtf8(kTunServiceNotReadyNotice));
            syncControls();
            co_return;
        }
    }
    QCoro::Task<> change = changeSwitch(Setting::tun, value, _fields.onWintunEnabledChanged);
    co_await std::move(change);
}

// changeSwitch does not reach its read-back when the callback throws, so this handler restores the
// switch itself and tells the user why. When the callback succeeds there is nothing more to do.
QCoro::Task<> AdvancedSettingsPage::_handleAutoConnectOnLaunchChanged(bool value)
{
    const kit::LifetimeGuard alive(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> change = changeSwitch(Setting::autoConnect, value, _fields.onAutoConnectOnLaunchChanged);
        co_await std::move(change);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive)
        co_return;
    // Goes back to the old position first, because readBack leaves the copy as it is when there is
    // no currentValues or when another auto-connect change is pending.
    _autoConnectOnLaunch = !value;
    QString message = text(AppText::autoConnectFailed);
    // Rethrows the stored error only to find its type: a DesktopLaunchException brings its own
    // message, while other errors keep the general text.
    try {
        std::rethrow_exception(failure);
    } catch (const DesktopLaunchException &e) {
        message = e.message();
    } catch (...) {
    }
    readBack();
    showAppSnackBarMessage(this, message);
}

// Unlike the switches, the port copy changes only after the callback has succeeded, so the row
// shows the old port in the meantime and keeps it on failure. The read-back then lets the
// controller's value win: if 8080 was asked for but the controller still holds 7897, the row shows
// 7897.
QCoro::Task<> AdvancedSettingsPage::_handleProxyPortChanged(int port)
{
    const PortCallback callback = _fields.onProxyPortChanged;
    std::function<QCoro::Task<>()> work = [callback, port]() -> QCoro::Task<> {
        if (callback)
            co_await callback(port);
    };
    QCoro::Task<bool> changing = whileChanging(Setting::port, std::move(work));
    if (!co_await std::move(changing))
        co_return;
    _proxyPort = port;
    readBack();
}

// Formats the port the page shows, so while a port change is still running the copied text has the
// old port.
void AdvancedSettingsPage::_copyTerminalProxy()
{
    platform::clipboard().setText(TerminalProxy::format(_proxyPort));
    if (kit::isMounted(this))
        showAppSnackBarMessage(this, text(AppText::terminalProxyCopied));
}

QCoro::Task<> pushAdvancedSettingsPage(QWidget *context, AdvancedSettingsPage::Fields fields)
{
    // The navigator is looked up before the page is created, so without one no page is built and
    // the task completes at once.
    kit::Navigator *navigator = kit::isMounted(context) ? kit::navigatorOf(context) : nullptr;
    if (!navigator)
        co_return;
    co_await navigator->push<bool>(new AdvancedSettingsPage(std::move(fields)));
}

// ---- Port sheet

ProxyPortInput judgeProxyPortInput(const QString &input)
{
    // Examples: an empty or blank field gives 7897, " 8080 " gives 8080, while "0" and "65536"
    // give the range error. Blank input counts as a valid value, which lets the user return to the
    // default by clearing the field.
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty())
        return {kDefaultProxyPort, false};
    // ok also turns false when the number does not fit an int, so a very long row of digits ends
    // as a range error and not as a wrapped value.
    bool ok = false;
    const int port = trimmed.toInt(&ok, 10);
    // toInt accepts a sign; a port is digits only.
    const bool digitsOnly = std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isDigit(); });
    if (!ok || !digitsOnly || port < 1 || port > 65535)
        return {std::nullopt, true};
    return {port, false};
}

// The field, error label and button are created without a parent; adding them to the layouts below
// gives them one.
ProxyPortSheet::ProxyPortSheet(QWidget *context, int currentPort)
    : _currentPort(currentPort), _field(new QLineEdit),
      _error(new kit::Label(localText(AppText::portRangeError), kit::ColorRole::error, 13)),
      _confirm(new kit::PrimaryButton({}))
{
    const kit::WindowShell *shell = kit::shellOf(context);
    auto *column = new QVBoxLayout(this);
    // Adds the window's bottom inset to the margin: an inset of 34 gives 50, and without a shell
    // the margin is 16.
    column->setContentsMargins(20, 4, 20, 16 + (shell ? shell->insets().bottom() : 0));
    column->setSpacing(0);
    column->addWidget(
        new kit::Label(localText(AppText::portSheetTitle), kit::ColorRole::textPrimary, 18, QFont::DemiBold));
    column->addSpacing(6);
    auto *hint = new kit::Label(localText(AppText::portSheetHint), kit::ColorRole::textMuted, 13);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addSpacing(16);

    auto *frame = new FieldFrame;
    auto *frameRow = new QHBoxLayout(frame);
    frameRow->setContentsMargins(14, 0, 14, 0);
    frameRow->addWidget(_field);
    frame->setMinimumHeight(48);
    _field->setFrame(false);
    _field->setPlaceholderText(QString::number(kDefaultProxyPort));
    // Keeps typed characters to digits and leaves the range to judge. The pattern also accepts an
    // empty field, which matters because QLineEdit emits returnPressed only for acceptable input.
    _field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _field));
    _field->setInputMethodHints(Qt::ImhDigitsOnly);
    _field->setAttribute(Qt::WA_MacShowFocusRect, false);
    QFont font = _field->font();
    font.setPixelSize(16);
    _field->setFont(font);
    // The transparent base lets the fill painted by FieldFrame show through the line edit.
    kit::onThemeChange(_field, [field = _field] {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Text, kit::colors().textPrimary);
        palette.setColor(QPalette::PlaceholderText, kit::colors().textMuted);
        palette.setColor(QPalette::Base, Qt::transparent);
        field->setPalette(palette);
    });
    // For the default port the field stays empty and the placeholder shows the number. The empty
    // field is judged as 7897, so the sheet still recognises it as the current port.
    if (currentPort != kDefaultProxyPort)
        _field->setText(QString::number(currentPort));
    column->addWidget(frame);
    column->addSpacing(6);
    column->addWidget(_error);
    column->addSpacing(16);
    column->addWidget(_confirm);

    connect(_field, &QLineEdit::textChanged, this, &ProxyPortSheet::judge);
    // Enter goes through the button's click, so both ways of confirming share the check below.
    connect(_field, &QLineEdit::returnPressed, _confirm, [this] {
        if (_confirm->isActive())
            _confirm->click();
    });
    // Checks the judgement again before closing, so the sheet can only return a valid port that
    // differs from the current one.
    connect(_confirm, &QAbstractButton::clicked, this, [this] {
        if (_input.value && !_input.hasError && *_input.value != _currentPort)
            kit::closeModal(this, *_input.value);
    });
    // The text was set before textChanged was connected, so the first judgement has to be made by
    // hand.
    judge();
}

// With current port 8080, "8080" disables the button and changes its text, "70000" shows the error
// and disables it, and "9000" enables it. An invalid input has no value, so it never counts as the
// same port.
void ProxyPortSheet::judge()
{
    _input = judgeProxyPortInput(_field->text());
    _error->setVisible(_input.hasError);
    const bool same = _input.value && *_input.value == _currentPort;
    _confirm->setEnabled(!_input.hasError && _input.value && !same);
    _confirm->setText(localText(same ? AppText::alreadyUsingPort : AppText::confirmAction));
}

void showProxyPortDrawer(QWidget *context, int currentPort, std::function<QCoro::Task<>(int)> onChanged)
{
    auto *sheet = new ProxyPortSheet(context, currentPort);
    // The lambda captures nothing and takes its data as parameters, because those are copied into
    // the coroutine frame, while captures would die with the temporary lambda at the end of this
    // statement. A dismissed sheet yields no port, and the callback is then not run.
    platform::detach(
        [](QWidget *context, QWidget *sheet, std::function<QCoro::Task<>(int)> onChanged) -> QCoro::Task<> {
            const std::optional<int> port = co_await kit::showModalBottomSheet<int>(context, sheet);
            if (port && onChanged)
                co_await onChanged(*port);
        }(context, sheet, std::move(onChanged)));
}

} // namespace vorn::app
