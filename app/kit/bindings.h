// Texts and colours that follow the language and the theme by themselves, so
// that a screen sets a text or a colour once and never re-sets it by hand.
//
// Texts
//   Text                 a shown text: fixed, or a function of the current
//                        language. Every kit control that shows a text takes a
//                        Text, so a control built as
//                            new kit::Label(localText(AppText::statusConnected))
//                            new kit::PrimaryButton([this] { return appL10n().text(AppText::x).arg(n); })
//                        reads its text again whenever the language changes.
//                        A QString (or a literal) is a fixed text.
//                        (localText(key) in app/l10n_ext.h is the Text of one
//                        entry of the l10n table.)
//   bindText(w, text, set)   calls set(text.current()) now and, for a text that
//                        follows the language, again at every language change
//                        that reaches `w` (the root sends QEvent::LanguageChange
//                        through the window). A new binding of the same widget
//                        replaces the old one; a fixed text just ends it.
//   onLanguageChange(w, apply)  runs `apply` now and at every language change
//                        that reaches `w` (for a widget with several texts or
//                        texts that depend on its state).
//
// Colours
//   Controls paint with colours of the current palette by role (RoleColor,
//   roleColor() in app/kit/theme.h) at paint time; the window repaints them at
//   every frame of a theme blend. A widget that keeps colours of its own between
//   paints (a Qt palette of a line edit, a cached picture) refreshes them with
//   onThemeChange(w, apply): `apply` runs now and at every frame of a theme
//   change while `w` lives.
#pragma once

#include <QString>

#include <concepts>
#include <functional>
#include <utility>

class QObject;
class QWidget;

namespace vorn::app::kit {

using TextFn = std::function<QString()>;

class Text {
public:
    Text() = default;
    Text(const QString &fixed) : _fixed(fixed) {}
    Text(const char *fixed) : _fixed(QString::fromUtf8(fixed)) {}
    template <typename F>
    requires std::invocable<F &> && std::convertible_to<std::invoke_result_t<F &>, QString> &&
        (!std::convertible_to<F, QString>)Text(F fn)
        : _fn(std::move(fn))
    {
    }

    // The text in the language of this moment.
    QString current() const { return _fn ? _fn() : _fixed; }
    // Whether it is a function of the language (read again at each change).
    bool followsLanguage() const { return static_cast<bool>(_fn); }

private:
    QString _fixed;
    TextFn _fn;
};

void bindText(QWidget *widget, const Text &text, std::function<void(const QString &)> set);
void onLanguageChange(QWidget *widget, std::function<void()> apply);
void onThemeChange(QObject *owner, std::function<void()> apply);

} // namespace vorn::app::kit
