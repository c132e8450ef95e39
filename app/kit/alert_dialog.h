// A platform-style alert: a centred dialog with a bold title, a message and a
// row of actions. One action may be the default: it is drawn filled in the
// primary colour, holds the focus when the alert opens and Return (or Enter)
// anywhere in the alert activates it. An action closes the alert with its
// result unless it is told to keep it open (it then only runs its callback).
// Title, message and labels are kit::Texts: they may follow the language.
//
//   std::vector<kit::AlertAction> actions{
//       {.label = "Later", .result = false},
//       {.label = "Download", .result = true, .isDefault = true}};
//   std::optional<bool> yes = co_await kit::showAlertDialog<bool>(
//       context, new kit::AlertDialog(title, message, actions));
//
// A non-dismissible alert (showAlertDialog(..., false)) ignores taps on the
// barrier and Escape: only its actions close it.
#pragma once

#include "app/kit/controls.h"
#include "app/kit/modal.h"

#include <QString>
#include <QWidget>

#include <any>
#include <functional>
#include <vector>

namespace vorn::app::kit {

struct AlertAction {
    Text label;
    // The alert closes with this result when the action is taken...
    std::any result{};
    // ...unless this is false: then only `onPressed` runs and the alert stays.
    bool closes = true;
    bool isDefault = false;
    // Runs first, before the alert closes.
    std::function<void()> onPressed{};
};

class AlertActionButton : public Button {
    Q_OBJECT
public:
    AlertActionButton(const Text &text, bool isDefault, QWidget *parent = nullptr);
    bool isDefault() const { return _default; }
    QSize sizeHint() const override;

    std::vector<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // Return and Enter go on to the alert, whose default action takes them;
    // Space activates the focused action.
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool _default;
};

class AlertDialog : public QWidget {
    Q_OBJECT
public:
    AlertDialog(const Text &title, const Text &message, std::vector<AlertAction> actions, QWidget *parent = nullptr);

    Label *titleLabel() const { return _title; }
    Label *messageLabel() const { return _message; }
    int actionCount() const { return static_cast<int>(_buttons.size()); }
    AlertActionButton *actionButton(int index) const { return _buttons.at(static_cast<size_t>(index)); }
    // The default action's button, or nullptr.
    AlertActionButton *defaultButton() const;
    // Takes the action as a tap would.
    void trigger(int index);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    Label *_title;
    Label *_message;
    std::vector<AlertAction> _actions;
    std::vector<AlertActionButton *> _buttons;
};

template <typename T>
QCoro::Task<std::optional<T>> showAlertDialog(QWidget *context, AlertDialog *alert, bool dismissible = true)
{
    return showDialog<T>(context, alert, ModalOptions{.dismissible = dismissible});
}

} // namespace vorn::app::kit
