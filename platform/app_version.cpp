/*
 * Builds the application's name, version and build number from the main bundle's information keys,
 * with the Qt application's name and version filling in key by key, and serves them through one
 * replaceable process-wide source.
 */
#include "platform/app_version.h"

#include "platform/bundle.h"
#include "platform/replaceable.h"

#include <QCoreApplication>

namespace vorn::platform {

namespace {

QString firstOf(const std::string &value, const QString &fallback)
{
    return value.empty() ? fallback : QString::fromStdString(value);
}

} // namespace

AppVersionInfo BundleAppVersion::current() const
{
    const Bundle &bundle = Bundle::main();
    AppVersionInfo info;
    std::string name = bundle.objectForInfoDictionaryKey(Bundle::kDisplayName);
    // The lookup returns an empty string for a missing key, so a missing and an empty display name
    // both lead to the plain name.
    if (name.empty())
        name = bundle.objectForInfoDictionaryKey(Bundle::kName);
    info.appName = firstOf(name, QCoreApplication::applicationName());
    info.version =
        firstOf(bundle.objectForInfoDictionaryKey(Bundle::kShortVersion), QCoreApplication::applicationVersion());
    // Qt has no build number to fall back on, so this stays empty without the key.
    info.buildNumber = firstOf(bundle.objectForInfoDictionaryKey(Bundle::kVersion), QString());
    return info;
}

using AppVersionSeam = Replaceable<AppVersion, keptForProcess<AppVersion, BundleAppVersion>>;

AppVersion &appVersion()
{
    return *AppVersionSeam::current();
}

void setAppVersion(std::shared_ptr<AppVersion> replacement)
{
    AppVersionSeam::set(std::move(replacement));
}

} // namespace vorn::platform
