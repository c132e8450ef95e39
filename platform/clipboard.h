// The system clipboard, written with plain text. DesktopClipboard uses the
// application's clipboard (QGuiApplication::clipboard()); RecordingClipboard is
// the fake for tests.
#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace vorn::platform {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString &text) = 0;
    virtual QString text() const = 0;
};

class DesktopClipboard : public Clipboard {
public:
    void setText(const QString &text) override;
    QString text() const override;
};

class RecordingClipboard : public Clipboard {
public:
    void setText(const QString &text) override { _written.push_back(text); }
    QString text() const override { return _written.empty() ? QString() : _written.back(); }
    // Every text written, in order.
    const std::vector<QString> &written() const { return _written; }

private:
    std::vector<QString> _written;
};

// The process's clipboard (a DesktopClipboard unless replaced).
Clipboard &clipboard();
// Replaces the process's clipboard; nullptr restores the desktop one. For tests.
void setClipboard(std::shared_ptr<Clipboard> clipboard);

// Installs a RecordingClipboard while alive. For tests.
class ScopedRecordingClipboard {
public:
    ScopedRecordingClipboard() : _clipboard(std::make_shared<RecordingClipboard>()) { setClipboard(_clipboard); }
    ~ScopedRecordingClipboard() { setClipboard(nullptr); }
    ScopedRecordingClipboard(const ScopedRecordingClipboard &) = delete;
    ScopedRecordingClipboard &operator=(const ScopedRecordingClipboard &) = delete;
    RecordingClipboard *operator->() { return _clipboard.get(); }

private:
    std::shared_ptr<RecordingClipboard> _clipboard;
};

} // namespace vorn::platform
