/*
 * Runs a text or colour setter once at binding time and again when the language or the theme
 * changes. Language changes arrive through event filters parented to the watched widget; theme
 * changes arrive as a signal.
 */
#include "app/kit/bindings.h"

#include "app/kit/theme.h"

#include <QEvent>
#include <QWidget>

namespace vorn::app::kit {

namespace {
// Marks the hooks made by bindText. Those of onLanguageChange stay unnamed, so a new text binding
// leaves them in place.
constexpr const char *kTextBindingName = "kit.textBinding";

// Runs its action when a language change reaches the widget it watches.
class LanguageHook : public QObject {
public:
    LanguageHook(QWidget *widget, std::function<void()> apply) : QObject(widget), _apply(std::move(apply))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LanguageChange && watched == parent()) {
            // The action may replace this hook (a new binding): keep a copy.
            const std::function<void()> apply = _apply;
            apply();
        }
        // Not consumed: the widget and its other hooks still get the event.
        return false;
    }

private:
    std::function<void()> _apply;
};
} // namespace

void bindText(QWidget *widget, const Text &text, std::function<void(const QString &)> set)
{
    for (QObject *child : widget->children()) {
        if (child->objectName() == QLatin1String(kTextBindingName))
            delete child;
    }
    set(text.current());
    if (!text.followsLanguage())
        return;
    auto *hook = new LanguageHook(widget, [text, set] { set(text.current()); });
    hook->setObjectName(QLatin1String(kTextBindingName));
}

void onLanguageChange(QWidget *widget, std::function<void()> apply)
{
    apply();
    new LanguageHook(widget, std::move(apply));
}

void onThemeChange(QObject *owner, std::function<void()> apply)
{
    apply();
    // With `owner` as context, the connection ends when it is destroyed.
    QObject::connect(&ThemeState::instance(), &ThemeState::colorsChanged, owner, std::move(apply));
}

} // namespace vorn::app::kit
