#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace vorn::platform {

namespace {
std::shared_ptr<Clipboard> &clipboardSlot()
{
    static std::shared_ptr<Clipboard> slot;
    return slot;
}
} // namespace

void DesktopClipboard::setText(const QString &text)
{
    if (QClipboard *board = QGuiApplication::clipboard())
        board->setText(text, QClipboard::Clipboard);
}

QString DesktopClipboard::text() const
{
    QClipboard *board = QGuiApplication::clipboard();
    return board ? board->text(QClipboard::Clipboard) : QString();
}

Clipboard &clipboard()
{
    auto &slot = clipboardSlot();
    if (!slot)
        slot = std::make_shared<DesktopClipboard>();
    return *slot;
}

void setClipboard(std::shared_ptr<Clipboard> replacement)
{
    clipboardSlot() = std::move(replacement);
}

} // namespace vorn::platform
