// The wake observer on Linux: the login manager's PrepareForSleep signal on the
// system bus; its "false" edge is the wake. Without a system bus it stays inert.
#pragma once

#include "macos/Runner/network_path.h"

#include <QObject>

namespace vorn::host {

class LogindWakeObserver final : public QObject, public WakeObserver {
    Q_OBJECT
public:
    LogindWakeObserver();
    void start(std::function<void()> didWake) override;

private slots:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> _didWake;
};

} // namespace vorn::host
