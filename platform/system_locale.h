// The system's locale and its change callback. One callback is installed at a
// time; whoever installs one takes the previous one (localeChangedCallback) and
// calls it from its own, so that earlier listeners keep working.
#pragma once

#include <QLocale>

#include <functional>
#include <memory>

namespace vorn::platform {

class SystemLocale {
public:
    using Callback = std::function<void()>;
    virtual ~SystemLocale() = default;

    virtual QLocale current() const = 0;
    const Callback &localeChangedCallback() const { return _callback; }
    void setLocaleChangedCallback(Callback callback) { _callback = std::move(callback); }

protected:
    void notifyChanged()
    {
        if (_callback)
            _callback();
    }

private:
    Callback _callback;
};

// QLocale::system(), changes seen as the application's locale-change events.
class QtSystemLocale final : public SystemLocale {
public:
    QtSystemLocale();
    ~QtSystemLocale() override;
    QLocale current() const override { return QLocale::system(); }

private:
    class EventFilter;
    std::unique_ptr<EventFilter> _filter;
};

class FakeSystemLocale final : public SystemLocale {
public:
    explicit FakeSystemLocale(QLocale locale = QLocale(QLocale::Chinese, QLocale::China)) : _locale(locale) {}
    QLocale current() const override { return _locale; }
    // Changes the locale and calls the installed callback.
    void change(const QLocale &locale)
    {
        _locale = locale;
        notifyChanged();
    }

private:
    QLocale _locale;
};

// The process-wide system locale (the Qt one unless replaced).
SystemLocale &systemLocale();
// Replaces it; nullptr restores the Qt one. For tests.
void setSystemLocale(std::shared_ptr<SystemLocale> replacement);

} // namespace vorn::platform
