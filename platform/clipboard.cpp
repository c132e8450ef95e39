/*
 * Passes plain text to and from Qt's clipboard, behind a process-wide object that tests can swap.
 */
#include "platform/clipboard.h"

#include "platform/replaceable.h"

#include <QClipboard>
#include <QGuiApplication>

namespace vorn::platform {

void DesktopClipboard::setText(const QString &text)
{
    if (QClipboard *board = QGuiApplication::clipboard())
        board->setText(text, QClipboard::Clipboard);
}

QString DesktopClipboard::text() const
{
    // Without a clipboard object, reading gives a null QString and setText() drops its text;
    // neither reports a failure.
    QClipboard *board = QGuiApplication::clipboard();
    return board ? board->text(QClipboard::Clipboard) : QString();
}

using ClipboardSeam = Replaceable<Clipboard, madeAfresh<Clipboard, DesktopClipboard>>;

Clipboard &clipboard()
{
    return *ClipboardSeam::current();
}

void setClipboard(std::shared_ptr<Clipboard> replacement)
{
    ClipboardSeam::set(std::move(replacement));
}

} // namespace vorn::platform
