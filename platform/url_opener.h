// Opening a link in the user's default external application (the browser for
// web links), never inside the application. DesktopUrlOpener hands the link to
// the desktop (QDesktopServices); RecordingUrlOpener is the fake for tests.
#pragma once

#include <QUrl>

#include <memory>
#include <vector>

namespace vorn::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Whether the link was handed to an application.
    virtual bool openExternal(const QUrl &url) = 0;
};

class DesktopUrlOpener : public UrlOpener {
public:
    bool openExternal(const QUrl &url) override;
};

class RecordingUrlOpener : public UrlOpener {
public:
    bool openExternal(const QUrl &url) override
    {
        _opened.push_back(url);
        return _answer;
    }
    void setAnswer(bool answer) { _answer = answer; }
    const std::vector<QUrl> &opened() const { return _opened; }

private:
    bool _answer = true;
    std::vector<QUrl> _opened;
};

// The process's opener (a DesktopUrlOpener unless replaced).
UrlOpener &urlOpener();
// Replaces the process's opener; nullptr restores the desktop one. For tests.
void setUrlOpener(std::shared_ptr<UrlOpener> opener);

// Installs a RecordingUrlOpener while alive. For tests.
class ScopedRecordingUrlOpener {
public:
    ScopedRecordingUrlOpener() : _opener(std::make_shared<RecordingUrlOpener>()) { setUrlOpener(_opener); }
    ~ScopedRecordingUrlOpener() { setUrlOpener(nullptr); }
    ScopedRecordingUrlOpener(const ScopedRecordingUrlOpener &) = delete;
    ScopedRecordingUrlOpener &operator=(const ScopedRecordingUrlOpener &) = delete;
    RecordingUrlOpener *operator->() { return _opener.get(); }

private:
    std::shared_ptr<RecordingUrlOpener> _opener;
};

} // namespace vorn::platform
