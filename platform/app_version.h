// Version information of the running application: its name, version and build
// number, read from the running bundle's information file (the Qt
// application's own values where the bundle has none).
#pragma once

#include <QString>

#include <memory>

namespace vorn::platform {

struct AppVersionInfo {
    QString appName;
    QString version;
    QString buildNumber;
};

class AppVersion {
public:
    virtual ~AppVersion() = default;
    virtual AppVersionInfo current() const = 0;
};

class BundleAppVersion final : public AppVersion {
public:
    AppVersionInfo current() const override;
};

class FakeAppVersion final : public AppVersion {
public:
    explicit FakeAppVersion(AppVersionInfo info) : info(std::move(info)) {}
    AppVersionInfo current() const override { return info; }
    AppVersionInfo info;
};

// The process-wide source (the bundle's unless replaced).
AppVersion &appVersion();
// Replaces it; nullptr restores the bundle's. For tests.
void setAppVersion(std::shared_ptr<AppVersion> replacement);

} // namespace vorn::platform
