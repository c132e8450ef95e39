/*
 * Listens for focus changes across the application and adjusts each text input as it gains focus,
 * so inputs created later are covered without registering.
 */
#include "macos/Runner/text_input_spell_check_disabler.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace vorn::host {

TextInputSpellCheckDisabler &TextInputSpellCheckDisabler::shared()
{
    // Never deleted, so no destructor runs during static teardown. The application object must
    // exist before the first call, because the constructor connects to it.
    static auto *instance = new TextInputSpellCheckDisabler;
    return *instance;
}

TextInputSpellCheckDisabler::TextInputSpellCheckDisabler()
{
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { handleFocusChange(now); });
}

void TextInputSpellCheckDisabler::handleFocusChange(QWidget *now)
{
    disable(now);
}

void TextInputSpellCheckDisabler::disable(QObject *object)
{
    // Null, as when focus leaves the application, ends here too.
    auto *widget = qobject_cast<QWidget *>(object);
    if (!widget)
        return;
    const bool isText = qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget) ||
                        qobject_cast<QPlainTextEdit *>(widget);
    if (!isText)
        return;
    widget->setInputMethodHints(widget->inputMethodHints() | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    if (auto *textEdit = qobject_cast<QTextEdit *>(widget))
        textEdit->setAutoFormatting(QTextEdit::AutoNone);
}

} // namespace vorn::host
