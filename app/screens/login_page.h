// The first pages a user sees:
//   AppPrivacyGate  the root's home page: only the background until it is
//                   ready (at once), then the sign-in page.
//   LoginPage       resumes the saved session (straight to the main screen), or
//                   shows the form, filled from the remembered credentials;
//                   signs in, picks the service (at once for one, through the
//                   service drawer for several, the no-services dialog for
//                   none), saves the session and opens the main screen.
//   RegisterPage    pushed from the sign-in page; resolves with the trimmed
//                   e-mail after a successful registration.
// Both pages share one layout: a header and a card of fields pushed to the
// bottom of the window, smaller gaps in a compact window, scrolling when the
// form does not fit.
#pragma once

#include <QCoroTask>
#include <QMargins>
#include <QSize>
#include <QString>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace vorn::app {

namespace kit {
class CheckSquare;
class ScrollView;
class Label;
class LinkButton;
class PrimaryButton;
class Spinner;
class TextField;
} // namespace kit

// Below 680 high, or below 540 once the top and bottom insets are taken.
bool isCompactAuthViewport(const QSize &window, const QMargins &insets);
// The registration's checks, in order; the first failing one's notice, or
// nothing. Lengths count characters (code points), not UTF-16 units.
std::optional<QString> validateRegistration(const QString &email, const QString &password, const QString &confirmation);

// The scrolling column shared by both pages: a header (title over subtitle),
// then what the page adds, pushed to the bottom of the window.
class AuthLayout : public QWidget {
    Q_OBJECT
public:
    explicit AuthLayout(QWidget *parent = nullptr);
    QVBoxLayout *form() const { return _form; }
    kit::Label *title() const { return _title; }
    kit::Label *subtitle() const { return _subtitle; }
    bool isCompact() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();

    kit::ScrollView *_scroll;
    QWidget *_content;
    QVBoxLayout *_column;
    QVBoxLayout *_form;
    kit::Label *_title;
    kit::Label *_subtitle;
};

class AppPrivacyGate : public QWidget {
    Q_OBJECT
public:
    // With the child (a new sign-in page unless given).
    explicit AppPrivacyGate(QWidget *child = nullptr, QWidget *parent = nullptr);
    bool isReady() const { return _isReady; }
    QWidget *child() const { return _child; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> _initialize();
    void _setReady();

    bool _isReady = false;
    QWidget *_child;
};

class LoginPage : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(QWidget *parent = nullptr);

    bool isCheckingSavedSession() const { return _isCheckingSavedSession; }
    bool isLoading() const { return _isLoading; }
    bool rememberPassword() const { return _rememberPassword; }
    kit::TextField *emailField() const { return _email; }
    kit::TextField *passwordField() const { return _password; }
    kit::PrimaryButton *signInButton() const { return _signIn; }
    QWidget *rememberRow() const { return _rememberRow; }
    kit::LinkButton *registerLink() const { return _registerLink; }
    kit::LinkButton *contactSupportLink() const { return _support; }
    // The saved-session check as started at creation (completes when it ends).
    QCoro::Task<> savedSessionChecked() const;

    QCoro::Task<> _handleLogin();
    QCoro::Task<> _openRegisterPage();
    void setRememberPassword(bool remember);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> _checkSavedSession();
    QCoro::Task<> _loadRememberedCredentials();
    void _logLoginError(std::exception_ptr error);
    void openMainScreen(const struct PlanSelectionResult &choice);
    void setLoading(bool loading);
    void syncVisibility();
    void retranslate();

    bool _isLoading = false;
    bool _rememberPassword = false;
    bool _isCheckingSavedSession = true;
    AuthLayout *_layout;
    kit::Spinner *_checkingSpinner;
    kit::TextField *_email;
    kit::TextField *_password;
    QWidget *_rememberRow;
    kit::CheckSquare *_rememberBox;
    kit::Label *_rememberLabel;
    kit::PrimaryButton *_signIn;
    kit::Label *_noAccount;
    kit::LinkButton *_registerLink;
    kit::LinkButton *_support;
    std::shared_ptr<struct SavedSessionCheck> _check;
};

class RegisterPage : public QWidget {
    Q_OBJECT
public:
    explicit RegisterPage(QWidget *parent = nullptr);

    bool isLoading() const { return _isLoading; }
    kit::TextField *emailField() const { return _email; }
    kit::TextField *passwordField() const { return _password; }
    kit::TextField *confirmField() const { return _confirm; }
    kit::PrimaryButton *registerButton() const { return _register; }
    kit::LinkButton *backLink() const { return _back; }
    kit::LinkButton *signInLink() const { return _signInLink; }

    QCoro::Task<> _handleRegister();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void closeWithoutResult();
    void setLoading(bool loading);
    void retranslate();

    bool _isLoading = false;
    AuthLayout *_layout;
    kit::TextField *_email;
    kit::TextField *_password;
    kit::TextField *_confirm;
    kit::PrimaryButton *_register;
    kit::Label *_haveAccount;
    kit::LinkButton *_signInLink;
    kit::LinkButton *_back;
};

} // namespace vorn::app
