// The advanced settings page and its proxy-port sheet.
//
//   AdvancedSettingsPage  the local proxy port (opens the port sheet), a row
//       that copies the terminal proxy commands to the clipboard, and switches
//       for LAN access, the automatic system proxy, TUN mode, the tray icon and
//       auto-connect at launch. The page shows its own copies of the settings,
//       taken when it opens; each change is shown at once and handed to the
//       controller's callback. After each awaited callback every control reads
//       the controller's value again (Fields::currentValues), so that a change
//       the controller refused does not stay shown; a setting whose own callback
//       is still running keeps the position the user gave it.
//
//   pushAdvancedSettingsPage(context, AdvancedSettingsPage::fieldsFor(state))
//       pushes the page on the context's navigator; completes when it has gone.
//
//   showProxyPortDrawer(context, port, callback)
//       The port sheet: an empty field means the default 7897; anything but a
//       whole number from 1 to 65535 shows the range error. The button is
//       enabled only for a valid port other than the current one, and reads
//       "Already using this port" when the value is the current port. Confirm
//       closes the sheet, then awaits the callback with the port. Returns at once.
#pragma once

#include "app/kit/controls.h"
#include "app/l10n_ext.h"

#include <QCoroTask>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace vorn::app {

class MainScreenState;

struct AdvancedSettingsValues {
    int proxyPort = 7897;
    bool systemProxyAutoEnabled = false;
    bool allowLanEnabled = false;
    bool wintunEnabled = false;
    bool autoConnectOnLaunch = false;
    bool trayIconVisible = true;
    bool operator==(const AdvancedSettingsValues &) const = default;
};

class AdvancedSettingsPage : public QWidget {
    Q_OBJECT
public:
    using PortCallback = std::function<QCoro::Task<>(int)>;
    using SwitchCallback = std::function<QCoro::Task<>(bool)>;

    struct Fields {
        int proxyPort = 7897;
        PortCallback onProxyPortChanged;
        bool systemProxyAutoEnabled = false;
        SwitchCallback onSystemProxyAutoEnabledChanged;
        bool allowLanEnabled = false;
        SwitchCallback onAllowLanEnabledChanged;
        bool wintunEnabled = false;
        SwitchCallback onWintunEnabledChanged;
        bool autoConnectOnLaunch = false;
        // May fail with DesktopLaunchException or another error.
        SwitchCallback onAutoConnectOnLaunchChanged;
        bool trayIconVisible = true;
        SwitchCallback onTrayIconVisibleChanged;
        // The controller's values now (none: the page keeps its own copies).
        std::function<AdvancedSettingsValues()> currentValues;
    };

    // The values, handlers and current values of the main screen's controller.
    static Fields fieldsFor(const std::shared_ptr<MainScreenState> &state);

    explicit AdvancedSettingsPage(Fields fields, QWidget *parent = nullptr);

    // The settings as the page shows them.
    AdvancedSettingsValues shownValues() const;

    kit::SettingsRow *proxyPortRow() const { return _portRow; }
    kit::SettingsRow *copyTerminalProxyRow() const { return _copyRow; }
    kit::Switch *allowLanSwitch() const { return _allowLanSwitch; }
    kit::Switch *systemProxySwitch() const { return _systemProxySwitch; }
    kit::Switch *tunSwitch() const { return _tunSwitch; }
    kit::Switch *trayIconSwitch() const { return _traySwitch; }
    kit::Switch *autoConnectSwitch() const { return _autoConnectSwitch; }
    QAbstractButton *backButton() const { return _back; }

private:
    enum class Setting { port, systemProxy, allowLan, tun, autoConnect, tray };

    QCoro::Task<> _handleProxyPortChanged(int port);
    QCoro::Task<> _handleAllowLanChanged(bool value);
    QCoro::Task<> _handleSystemProxyChanged(bool value);
    QCoro::Task<> _handleTunChanged(bool value);
    QCoro::Task<> _handleTrayIconVisibleChanged(bool value);
    QCoro::Task<> _handleAutoConnectOnLaunchChanged(bool value);
    void _copyTerminalProxy();

    // Runs the work with the setting marked as changing (the read-back leaves
    // it alone). False when the page went meanwhile; a failure passes on.
    QCoro::Task<bool> whileChanging(Setting setting, std::function<QCoro::Task<>()> work);
    // Sets the copy, then awaits the callback (the LAN, system-proxy and tray switches).
    QCoro::Task<> changeSwitch(Setting setting, bool value, SwitchCallback callback);
    // Reads the controller's values into the copies of the settings that no
    // callback is changing now.
    void readBack();
    // Shows the copies.
    void syncControls();
    bool &copyOf(Setting setting);
    kit::Switch *addSwitchRow(kit::Card *card, std::string icon, AppText title, AppText description,
                              std::function<void(bool)> handler);

    Fields _fields;
    int _proxyPort;
    bool _systemProxyAutoEnabled;
    bool _allowLanEnabled;
    bool _wintunEnabled;
    bool _autoConnectOnLaunch;
    bool _trayIconVisible;
    std::multiset<Setting> _pending;

    QAbstractButton *_back = nullptr;
    kit::SettingsRow *_portRow = nullptr;
    kit::Label *_portText = nullptr;
    kit::SettingsRow *_copyRow = nullptr;
    kit::Switch *_allowLanSwitch = nullptr;
    kit::Switch *_systemProxySwitch = nullptr;
    kit::Switch *_tunSwitch = nullptr;
    kit::Switch *_traySwitch = nullptr;
    kit::Switch *_autoConnectSwitch = nullptr;
};

QCoro::Task<> pushAdvancedSettingsPage(QWidget *context, AdvancedSettingsPage::Fields fields);

// ---- Port sheet

// The judgement of the port field: a value, or the range error (never both).
struct ProxyPortInput {
    std::optional<int> value;
    bool hasError = false;
    bool operator==(const ProxyPortInput &) const = default;
};
ProxyPortInput judgeProxyPortInput(const QString &text);

void showProxyPortDrawer(QWidget *context, int currentPort, std::function<QCoro::Task<>(int)> onChanged);

// The content of the port sheet (exposed for tests).
class ProxyPortSheet : public QWidget {
    Q_OBJECT
public:
    ProxyPortSheet(QWidget *context, int currentPort);

    QLineEdit *field() const { return _field; }
    kit::Label *errorLabel() const { return _error; }
    kit::PrimaryButton *confirmButton() const { return _confirm; }
    const ProxyPortInput &input() const { return _input; }

private:
    void judge();

    int _currentPort;
    ProxyPortInput _input;
    QLineEdit *_field;
    kit::Label *_error;
    kit::PrimaryButton *_confirm;
};

} // namespace vorn::app
