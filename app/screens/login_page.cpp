/*
 * Runs signing in and registration, from the first look for a saved session to the main screen
 * taking the sign-in page's place. The sign-in page starts behind a spinner and tries the service
 * kept in the secure store; if that opens nothing, it fills in the remembered credentials and
 * shows the form. A submitted form yields a session token and a list of services: a lone service
 * is loaded directly, several go to a drawer, and the chosen one is saved before the main screen
 * opens. Registration is a page pushed on the same navigator, which returns the new email to the
 * sign-in page. The steps are coroutines that can outlast their page, so a lifetime guard tells
 * them whether it is still there, and a loading flag turns away a second submit.
 */
#include "app/screens/login_page.h"

#include "app/auth_service.h"
#include "app/core_request.h"
#include "app/crash_logger.h"
#include "app/kit/controls.h"
#include "app/kit/errors.h"
#include "app/kit/navigator.h"
#include "app/kit/notices.h"
#include "app/kit/scroll_view.h"
#include "app/kit/shell.h"
#include "app/kit/theme.h"
#include "app/l10n_ext.h"
#include "app/safe_shared_preferences.h"
#include "app/screens/main_screen.h"
#include "app/screens/plan_selection_drawer.h"
#include "app/screens/screen_links.h"
#include "platform/async/task.h"
#include "platform/debug_log.h"
#include "platform/environment.h"
#include "platform/secure_store.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <stdexcept>

namespace vorn::app {

using kit::insetsOf;
using kit::windowSizeOf;

// The saved-session check started at creation.
struct SavedSessionCheck {
    // Completed once the check has ended, whether it opened the main screen or fell back to the
    // form. It sits in a shared struct so that the running check can still complete it after the
    // page is destroyed.
    platform::Completer<> done;
};

namespace {

void logLine(const std::string &prefix, std::exception_ptr error)
{
    platform::debugLog(prefix + platform::describeException(error));
}

// The sign-in error's own message, when the failure is one.
std::optional<QString> loginErrorMessage(std::exception_ptr error)
{
    // Rethrowing is how the type behind an exception_ptr can be examined. The pointer must hold an
    // exception: rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const LoginException &e) {
        return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

// A sign-in or registration failure as the user reads it.
QString failureMessage(std::exception_ptr error, const QString &fallback)
{
    // A sign-in error speaks for itself; for other errors noticeMessageFor picks the text, with
    // the fallback at hand.
    return loginErrorMessage(error).value_or(kit::noticeMessageFor(error, fallback));
}

// The remember row: a tap anywhere on it toggles the box.
class TapRow : public QWidget {
public:
    std::function<void()> onTap;
    using QWidget::QWidget;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Qt sends the release to the widget that took the press, even when the pointer has left
        // it, so the rect test lets the user cancel by sliding off the row.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
            onTap();
    }
};

// A hairline in the divider colour, indented under the fields' text.
class Hairline : public QWidget {
public:
    explicit Hairline(QWidget *parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The left edge moves in by 50 and the right one stays: in a row 300 wide the line runs
        // over the last 250 pixels.
        painter.fillRect(rect().adjusted(50, 0, 0, 0), kit::roleColor(kit::ColorRole::divider));
    }
};

// The fields' card: one field per row, hairlines between them.
kit::Card *fieldCard(std::initializer_list<kit::TextField *> fields)
{
    auto *card = new kit::Card;
    card->body()->setContentsMargins(0, 0, 0, 0);
    card->body()->setSpacing(0);
    bool first = true;
    for (kit::TextField *field : fields) {
        // The line goes in before each field but the first, so three fields get two hairlines and
        // a single field gets none.
        if (!first)
            card->body()->addWidget(new Hairline);
        card->body()->addWidget(field);
        first = false;
    }
    return card;
}

} // namespace

bool isCompactAuthViewport(const QSize &window, const QMargins &insets)
{
    // Either limit is enough. A window 700 high passes the first test, but with insets of 100 and
    // 80 it leaves 520, below 540, and counts as compact; with insets of 40 and 30 it leaves 630
    // and does not.
    return window.height() < 680 || window.height() - insets.top() - insets.bottom() < 540;
}

// Returns the first problem found, in the order of the fields, or nothing when the input may be
// sent. The order matters: an empty password is reported as missing, not as too short.
std::optional<QString> validateRegistration(const QString &email, const QString &password, const QString &confirmation)
{
    const AppLocalizations &l10n = appL10n();
    // An email of spaces counts as empty. The password is checked as typed, so six spaces pass the
    // length test.
    if (email.trimmed().isEmpty())
        return l10n.text(AppText::enterEmail);
    if (password.isEmpty())
        return l10n.text(AppText::enterPassword);
    // Counts code points, not UTF-16 units: three emoji outside the basic plane have a QString
    // size of 6 but count as 3 here, and are refused.
    if (password.toUcs4().size() < 6)
        return l10n.text(AppText::passwordTooShort);
    if (confirmation != password)
        return l10n.text(AppText::passwordsDoNotMatch);
    return std::nullopt;
}

// ---- Shared layout

AuthLayout::AuthLayout(QWidget *parent)
    : QWidget(parent), _scroll(new kit::ScrollView(this)), _content(new QWidget), _column(new QVBoxLayout(_content)),
      _form(new QVBoxLayout), _title(new kit::Label({}, kit::ColorRole::textPrimary, 30, QFont::Bold)),
      _subtitle(new kit::Label({}, kit::ColorRole::textMuted, 15))
{
    _subtitle->setWordWrap(true);
    // The stretch above the title takes the column's spare height, which pushes the title and the
    // form towards the bottom.
    _column->addStretch(1);
    _column->addWidget(_title);
    _column->addWidget(_subtitle);
    _column->addLayout(_form);
    _scroll->setContent(_content);
    // Dragging the form puts the keyboard away.
    connect(_scroll, &kit::ScrollView::dragStarted, this, [this] {
        if (QWidget *focused = focusWidget())
            focused->clearFocus();
    });
    // Gives the column its margins before the first resize; resizeEvent works them out again once
    // the real window size is known.
    relayout();
}

// Measured on the window and not on this widget, so the answer does not depend on how much of the
// window the layout fills.
bool AuthLayout::isCompact() const
{
    return isCompactAuthViewport(windowSizeOf(this), insetsOf(this));
}

void AuthLayout::resizeEvent(QResizeEvent *)
{
    _scroll->setGeometry(rect());
    relayout();
}

// Recomputes every margin and gap from the current window, so it can be called repeatedly. With a
// top inset of 40 the column starts at 88 when compact and at 112 otherwise.
void AuthLayout::relayout()
{
    const bool compact = isCompact();
    const QMargins insets = insetsOf(this);
    _column->setContentsMargins(24, insets.top() + (compact ? 48 : 72), 24, insets.bottom() + (compact ? 20 : 40));
    _column->setSpacing(compact ? 6 : 8);
    _form->setContentsMargins(0, compact ? 16 : 28, 0, 0);
    _form->setSpacing(compact ? 12 : 18);
}

// ---- Privacy gate

AppPrivacyGate::AppPrivacyGate(QWidget *child, QWidget *parent) : QWidget(parent), _child(child ? child : new LoginPage)
{
    // The child is taken over and kept hidden until _setReady, so that nothing of it shows before
    // the gate opens.
    _child->setParent(this);
    _child->hide();
    platform::detach(_initialize());
}

// A coroutine without a wait: QCoro tasks start eagerly, so the gate is already open when the
// constructor returns. A step awaited before _setReady would keep the plain background up for that
// long.
QCoro::Task<> AppPrivacyGate::_initialize()
{
    _setReady();
    co_return;
}

void AppPrivacyGate::_setReady()
{
    // The flag stops the gate from painting its own background; the child gets its geometry before
    // it is shown, so it does not appear at a default size first.
    _isReady = true;
    _child->setGeometry(rect());
    _child->show();
    update();
}

void AppPrivacyGate::resizeEvent(QResizeEvent *)
{
    _child->setGeometry(rect());
}

void AppPrivacyGate::paintEvent(QPaintEvent *)
{
    // Once ready, the child covers the whole gate and there is nothing left to paint.
    if (_isReady)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), kit::roleColor(kit::ColorRole::background));
}

// ---- Sign-in page

LoginPage::LoginPage(QWidget *parent)
    : QWidget(parent), _isCheckingSavedSession(!platform::isTestEnvironment()), _layout(new AuthLayout(this)),
      _checkingSpinner(new kit::Spinner(28, kit::ColorRole::primary, this)), _email(new kit::TextField("mail", {})),
      _password(new kit::TextField("lock", {}, true)), _rememberRow(new TapRow),
      _rememberBox(new kit::CheckSquare(false, 20)),
      _rememberLabel(new kit::Label({}, kit::ColorRole::textSecondary, 14)), _signIn(new kit::PrimaryButton({})),
      _noAccount(new kit::Label({}, kit::ColorRole::textMuted, 14)),
      _registerLink(new kit::LinkButton({}, kit::ColorRole::primary)),
      _support(new kit::LinkButton({}, kit::ColorRole::primary, "headset_mic", this)),
      _check(std::make_shared<SavedSessionCheck>())
{
    // These are hints to an on-screen keyboard; the text itself is checked elsewhere.
    _email->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    _layout->form()->addWidget(fieldCard({_email, _password}));

    auto *rememberLayout = new QHBoxLayout(_rememberRow);
    rememberLayout->setContentsMargins(4, 0, 0, 0);
    rememberLayout->setSpacing(8);
    rememberLayout->addWidget(_rememberBox);
    rememberLayout->addWidget(_rememberLabel);
    rememberLayout->addStretch(1);
    _rememberRow->setCursor(Qt::PointingHandCursor);
    // The cast holds because the constructor made this row as a TapRow. The box is changed through
    // setRememberPassword, which keeps the stored flag and the drawn tick in step.
    static_cast<TapRow *>(_rememberRow)->onTap = [this] { setRememberPassword(!_rememberPassword); };
    _layout->form()->addWidget(_rememberRow);
    _layout->form()->addWidget(_signIn);

    auto *registerRow = new QHBoxLayout;
    registerRow->setSpacing(4);
    registerRow->addStretch(1);
    registerRow->addWidget(_noAccount);
    registerRow->addWidget(_registerLink);
    registerRow->addStretch(1);
    _layout->form()->addLayout(registerRow);

    // Enter in the email field moves on to the password, and Enter there submits, by the same
    // handler as the button.
    connect(_email, &kit::TextField::submitted, this, [this] { _password->lineEdit()->setFocus(); });
    connect(_password, &kit::TextField::submitted, this, [this] { platform::detach(_handleLogin()); });
    connect(_signIn, &QAbstractButton::clicked, this, [this] { platform::detach(_handleLogin()); });
    connect(_registerLink, &QAbstractButton::clicked, this, [this] { platform::detach(_openRegisterPage()); });
    connect(_support, &QAbstractButton::clicked, this, [this] { openCustomerServiceFromContext(this); });

    retranslate();
    // Shows the spinner or the form according to the initial flag. In a test environment the flag
    // starts false, so the form is visible at once even though the check below still runs.
    syncVisibility();
    // Started once the page has been put in its place, so that the check finds
    // it mounted however fast the store answers.
    QTimer::singleShot(0, this, [this] { platform::detach(_checkSavedSession()); });
}

// Lets a caller wait for the end of the start-up check. It says that the check is over, not how it
// went: success and failure complete the same future.
QCoro::Task<> LoginPage::savedSessionChecked() const
{
    co_await _check->done.future();
}

void LoginPage::resizeEvent(QResizeEvent *)
{
    _layout->setGeometry(rect());
    const QSize spinner = _checkingSpinner->sizeHint();
    // Centres the spinner at its preferred size: a hint 28 wide in a page 400 wide starts at 186.
    _checkingSpinner->setGeometry(
        QRect(QPoint((width() - spinner.width()) / 2, (height() - spinner.height()) / 2), spinner));
    const QSize support = _support->sizeHint();
    // Anchored to the right edge with a gap of 16, so a link 120 wide in a page 400 wide starts at
    // 264. The top inset keeps it below the system's area.
    _support->setGeometry(width() - support.width() - 16, insetsOf(this).top() + 12, support.width(), support.height());
    // The layout fills the whole page, so the link has to stay above it to be seen and clicked.
    _support->raise();
}

void LoginPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void LoginPage::retranslate()
{
    const AppLocalizations &l10n = appL10n();
    _layout->title()->setText(l10n.text(AppText::appTitle));
    _layout->subtitle()->setText(l10n.text(AppText::loginSubtitle));
    _email->lineEdit()->setPlaceholderText(l10n.text(AppText::emailPlaceholder));
    _password->lineEdit()->setPlaceholderText(l10n.text(AppText::passwordPlaceholder));
    _rememberLabel->setText(l10n.text(AppText::rememberPassword));
    _signIn->setText(l10n.text(AppText::signInButton));
    _noAccount->setText(l10n.text(AppText::noAccount));
    _registerLink->setText(l10n.text(AppText::registerNow));
    _support->setText(l10n.text(AppText::contactSupport));
    _registerLink->updateGeometry();
    _support->updateGeometry();
    // New texts change the size hints from which resizeEvent places the support link, so the
    // placing is done again. The null event is fine because the handler does not read it; keep it
    // so.
    resizeEvent(nullptr);
}

// The spinner and the form exclude each other, both driven by one flag. Call this after changing
// _isCheckingSavedSession.
void LoginPage::syncVisibility()
{
    _checkingSpinner->setVisible(_isCheckingSavedSession);
    _layout->setVisible(!_isCheckingSavedSession);
    _support->setVisible(!_isCheckingSavedSession);
}

void LoginPage::setRememberPassword(bool remember)
{
    _rememberPassword = remember;
    _rememberBox->setChecked(remember);
}

void LoginPage::setLoading(bool loading)
{
    _isLoading = loading;
    _signIn->setBusy(loading);
}

QCoro::Task<> LoginPage::_checkSavedSession()
{
    const kit::LifetimeGuard alive(this);
    // A copy of the shared pointer, held in the coroutine, keeps the completer alive if the page
    // is destroyed during a wait.
    auto check = _check;
    try {
        platform::SecureStore &store = platform::secureStore();
        // Without a usable store, or with no saved entry, control drops out of the try block to
        // the remembered credentials.
        if (store.isAvailable()) {
            const std::optional<QString> saved = co_await store.read(QString::fromLatin1(kSavedServiceKey));
            if (saved) {
                const auto json = decodeJsonObjectSafely(saved->toStdString(), "LoginPage/saved_service");
                if (!json) {
                    // An entry that cannot be decoded is removed, or the next start would fail on
                    // it again. The throw then joins the common failure path. An entry that
                    // decodes but fails later is not removed here, so the next start tries it
                    // again.
                    co_await store.remove(QString::fromLatin1(kSavedServiceKey));
                    throw std::runtime_error("saved_service is not valid JSON");
                }
                const MyService service = MyService::fromJson(*json);
                // The core has to be running before completeLogin is called, so a start that is
                // still due is awaited first.
                if (!CoreRequest::isStarted())
                    co_await CoreRequest::startup();
                AppData data = co_await AuthService::completeLogin(service);
                if (alive)
                    openMainScreen(PlanSelectionResult{service, std::move(data)});
                // This path leaves the spinner flag set, so the form does not flash up before the
                // main screen replaces the page.
                check->done.complete();
                co_return;
            }
        }
    } catch (...) {
        logLine("[LoginPage] Auto-login failed: ", std::current_exception());
    }
    // Placed after the handler because C++ does not allow co_await inside a catch block. Finding
    // no entry and failing on one both arrive here.
    if (alive)
        co_await _loadRememberedCredentials();
    // Tested again, since the page may have gone while the credentials were loading. The form
    // appears after they are filled in, so the fields do not change under the user.
    if (alive) {
        _isCheckingSavedSession = false;
        syncVisibility();
    }
    check->done.complete();
}

QCoro::Task<> LoginPage::_loadRememberedCredentials()
{
    const kit::LifetimeGuard alive(this);
    try {
        const RememberedLoginCredentials credentials = co_await loadRememberedLoginCredentials();
        // With remembering switched off, the fields and the box stay as they are.
        if (alive && credentials.rememberPassword) {
            setRememberPassword(true);
            _email->setText(credentials.email);
            _password->setText(credentials.password);
        }
    } catch (...) {
        logLine("[LoginPage] Failed to load remembered credentials: ", std::current_exception());
    }
}

// A LoginException is an expected refusal, so it is printed but kept out of the crash log. Other
// exceptions go to both.
void LoginPage::_logLoginError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const LoginException &) {
    } catch (...) {
        CrashLogger::recordError("LoginPage", error);
    }
    logLine("[LoginPage] login failed: ", error);
}

void LoginPage::openMainScreen(const PlanSelectionResult &choice)
{
    // A page outside a navigator has nothing to be replaced in, so the call then does nothing.
    kit::Navigator *navigator = kit::navigatorOf(this);
    if (navigator == nullptr)
        return;
    navigator->replace(new MainScreen(choice.appData, choice.service));
}

namespace {

// The service drawer's loader: a failure is logged as a sign-in failure and
// handed back to the drawer, which shows it.
QCoro::Task<AppData> loadServiceForLogin(MyService service)
{
    // The service is a by-value parameter, so the coroutine's frame owns it; a reference could
    // dangle after the first suspension. The function uses no page, so it does not depend on one
    // being alive.
    try {
        co_return co_await AuthService::completeLogin(std::move(service));
    } catch (...) {
        platform::debugLog("[LoginPage] login failed: " + platform::describeException(std::current_exception()));
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const LoginException &) {
        } catch (...) {
            CrashLogger::recordError("LoginPage", std::current_exception());
        }
        // The inner handlers have ended by now, so this rethrows the original failure to the
        // drawer, not the copy used for telling the types apart.
        throw;
    }
}

} // namespace

// Signs in, settles on one service, saves the session and opens the main screen. Leaving early at
// any stage before the save keeps the user on this page with nothing stored.
QCoro::Task<> LoginPage::_handleLogin()
{
    // Enter in the password field and the button both lead here, so a second submit during a
    // request is dropped.
    if (_isLoading)
        co_return;
    const kit::LifetimeGuard alive(this);
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    setLoading(true);

    // Read once, before the first wait: the values stored at the end are then those that signed
    // in, even if the fields are edited meanwhile.
    const QString email = _email->text();
    const QString password = _password->text();
    std::optional<LoginResult> login;
    QString failure;
    try {
        login = co_await AuthService::login(email, password);
    } catch (...) {
        _logLoginError(std::current_exception());
        failure = failureMessage(std::current_exception(), appL10n().text(AppText::loginFailed));
    }
    // The page may have been destroyed during the request, so this comes before any use of its
    // members.
    if (!alive)
        co_return;
    setLoading(false);
    if (!login) {
        showAppSnackBarMessage(this, failure);
        co_return;
    }

    std::optional<PlanSelectionResult> choice;
    // The account is valid but has nothing to connect with; the dialog gets the session token, and
    // no session is saved.
    if (login->services.empty()) {
        co_await showNoAvailableServicesDialog(this, login->sessionToken);
        co_return;
    }
    if (login->services.size() == 1) {
        // The busy state was cleared after the sign-in and is set again, because loading the
        // service is a second request.
        setLoading(true);
        const MyService service = login->services.front();
        try {
            AppData data = co_await AuthService::completeLogin(service);
            if (!alive)
                co_return;
            setLoading(false);
            choice = PlanSelectionResult{service, std::move(data)};
        } catch (...) {
            _logLoginError(std::current_exception());
            // Only the sign-in error's message or the fixed text: never a core's or the host's.
            const QString message =
                loginErrorMessage(std::current_exception()).value_or(appL10n().text(AppText::loginFailed));
            if (alive) {
                showAppSnackBarMessage(this, message);
                setLoading(false);
            }
            co_return;
        }
    } else {
        // The drawer calls this loader for the picked service and returns the service with its
        // data. The lambda captures nothing, so it holds no pointer to the page.
        PlanLoader loader = [](MyService service) { return loadServiceForLogin(std::move(service)); };
        choice = (co_await showPlanSelectionDrawer(this, loader, login->services)).result;
    }
    // A drawer closed without a choice ends the sign-in here.
    if (!alive || !choice)
        co_return;

    // The session, in this order; a failure here is printed and the user goes on.
    try {
        if (!platform::secureStore().isAvailable()) {
            platform::debugLog("[LoginPage] Failed to save session: prefs unavailable");
        } else {
            // One failed save throws past those after it, the remembered credentials included. An
            // unavailable secure store, by contrast, skips just these three.
            co_await saveSavedService(choice->service);
            co_await saveAccountSessionToken(login->sessionToken);
            co_await saveMyServices(login->services);
        }
        co_await saveRememberedLoginCredentials(email, password, _rememberPassword);
    } catch (...) {
        logLine("[LoginPage] Failed to save session: ", std::current_exception());
    }
    if (alive)
        openMainScreen(*choice);
}

QCoro::Task<> LoginPage::_openRegisterPage()
{
    kit::Navigator *navigator = kit::navigatorOf(this);
    if (navigator == nullptr)
        co_return;
    const kit::LifetimeGuard alive(this);
    const std::optional<QString> email = co_await navigator->push<QString>(new RegisterPage);
    // No value means that the page was closed without registering, so neither the field nor the
    // notice is touched.
    if (!email || email->isEmpty() || !alive)
        co_return;
    // A store that cannot be read leaves the field as it is; the notice still shows.
    std::optional<RememberedLoginCredentials> remembered;
    try {
        remembered = co_await loadRememberedLoginCredentials();
    } catch (...) {
        logLine("[LoginPage] Failed to load remembered credentials: ", std::current_exception());
    }
    if (!alive)
        co_return;
    // The new email replaces the field's text unless a full set of remembered credentials exists,
    // since that would pair the new email with another account's remembered password. With
    // remembering on and an email stored, the field is left alone.
    if (remembered && (!remembered->rememberPassword || remembered->email.isEmpty()))
        _email->setText(*email);
    showAppSnackBarMessage(this, appL10n().text(AppText::registrationSucceeded));
}

// ---- Registration page

RegisterPage::RegisterPage(QWidget *parent)
    : QWidget(parent), _layout(new AuthLayout(this)), _email(new kit::TextField("mail", {})),
      _password(new kit::TextField("lock_outline", {}, true)), _confirm(new kit::TextField("lock", {}, true)),
      _register(new kit::PrimaryButton({})), _haveAccount(new kit::Label({}, kit::ColorRole::textMuted, 14)),
      _signInLink(new kit::LinkButton({}, kit::ColorRole::primary)),
      _back(new kit::LinkButton({}, kit::ColorRole::primary, "arrow_back", this))
{
    _email->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    _layout->form()->addWidget(fieldCard({_email, _password, _confirm}));
    _layout->form()->addWidget(_register);
    auto *signInRow = new QHBoxLayout;
    signInRow->setSpacing(4);
    signInRow->addStretch(1);
    signInRow->addWidget(_haveAccount);
    signInRow->addWidget(_signInLink);
    signInRow->addStretch(1);
    _layout->form()->addLayout(signInRow);

    connect(_email, &kit::TextField::submitted, this, [this] { _password->lineEdit()->setFocus(); });
    connect(_password, &kit::TextField::submitted, this, [this] { _confirm->lineEdit()->setFocus(); });
    connect(_confirm, &kit::TextField::submitted, this, [this] { platform::detach(_handleRegister()); });
    connect(_register, &QAbstractButton::clicked, this, [this] { platform::detach(_handleRegister()); });
    connect(_signInLink, &QAbstractButton::clicked, this, [this] { closeWithoutResult(); });
    connect(_back, &QAbstractButton::clicked, this, [this] { closeWithoutResult(); });
    // The widgets were created without texts; this fills them in and places the back link.
    retranslate();
}

void RegisterPage::resizeEvent(QResizeEvent *)
{
    _layout->setGeometry(rect());
    const QSize back = _back->sizeHint();
    _back->setGeometry(16, insetsOf(this).top() + 12, back.width(), back.height());
    _back->raise();
}

void RegisterPage::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void RegisterPage::retranslate()
{
    const AppLocalizations &l10n = appL10n();
    _layout->title()->setText(l10n.text(AppText::registerTitle));
    _layout->subtitle()->setText(l10n.text(AppText::registerSubtitle));
    _email->lineEdit()->setPlaceholderText(l10n.text(AppText::emailPlaceholder));
    _password->lineEdit()->setPlaceholderText(l10n.text(AppText::passwordPlaceholder));
    _confirm->lineEdit()->setPlaceholderText(l10n.text(AppText::confirmPasswordPlaceholder));
    _register->setText(l10n.text(AppText::registerButton));
    _haveAccount->setText(l10n.text(AppText::haveAccount));
    _signInLink->setText(l10n.text(AppText::signInNow));
    _back->setText(l10n.text(AppText::back));
    _back->updateGeometry();
    resizeEvent(nullptr);
}

// Both links end here. During a request the call is ignored, so that they cannot remove the page
// before the answer comes. Popping without a value gives the waiting sign-in page an empty result.
void RegisterPage::closeWithoutResult()
{
    if (_isLoading)
        return;
    if (kit::Navigator *navigator = kit::navigatorOf(this))
        navigator->popPage(this);
}

void RegisterPage::setLoading(bool loading)
{
    _isLoading = loading;
    _register->setBusy(loading);
}

QCoro::Task<> RegisterPage::_handleRegister()
{
    if (_isLoading)
        co_return;
    // Trimmed here, so the checked, the registered and the returned email are the same text. The
    // password keeps its spaces.
    const QString email = _email->text().trimmed();
    const QString password = _password->text();
    // Checked before the busy state is set, so a refused form needs no clean-up and sends no
    // request.
    if (const auto problem = validateRegistration(email, password, _confirm->text())) {
        showAppSnackBarMessage(this, *problem);
        co_return;
    }
    const kit::LifetimeGuard alive(this);
    setLoading(true);
    QString failure;
    try {
        co_await AuthService::registerAccount(email, password);
        if (alive) {
            // Clears just the flag, without redrawing the button, because the page is about to be
            // popped. The email handed over becomes the result of the push in _openRegisterPage.
            _isLoading = false;
            if (kit::Navigator *navigator = kit::navigatorOf(this))
                navigator->popPage(this, email);
        }
        co_return;
    } catch (const LoginException &e) {
        // The service's own refusal is shown as it is; other errors are printed in detail, while
        // the user sees a fixed text.
        failure = e.message();
    } catch (...) {
        logLine("[RegisterPage] register failed: ", std::current_exception());
        failure = appL10n().text(AppText::registerFailedRetry);
    }
    // Success has returned above, so this is the failure path: the page stays open with its fields
    // intact, ready for another try.
    if (alive) {
        showAppSnackBarMessage(this, failure);
        setLoading(false);
    }
}

} // namespace vorn::app
