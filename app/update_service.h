// The update check: asks "/v1/app/version" whether a newer version of the
// application exists. The service decides through "update_available"; the
// client never compares version numbers itself.
#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <string>

namespace vorn::app {

struct UpdateCheckResult {
    bool available = false;
    QString latestVersion;
    QString downloadUrl;
    bool force = false;

    bool operator==(const UpdateCheckResult &) const = default;
};

class UpdateCheckException : public std::exception {
public:
    explicit UpdateCheckException(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

class UpdateService {
public:
    // Throws UpdateCheckException, or CoreRequestException for a failure of the
    // core bridge.
    static QCoro::Task<UpdateCheckResult> checkForUpdates();

    // The running application's short version (from the bundle's information).
    static QString appVersion();
    // "/v1/app/version?platform=macos&version=" + the version encoded as a URI component.
    static QString versionPath(const QString &version);
    // Every character but A-Z a-z 0-9 - _ . ! ~ * ' ( ) as UTF-8 %XX.
    static QString encodeUriComponent(const QString &text);
};

} // namespace vorn::app
