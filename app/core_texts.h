// The texts of the core bridge in English and Chinese, taken in the current language.
#pragma once

#include <QString>

namespace vorn::app {

enum class CoreText {
    startupGuardPrefix,
    connectFailed,
    switchServerFailed,
    disconnectFailed,
    latencyProbeFailed,
    stateFailed,
    requestFailed,
    routingRulesFailed,
    allowLanFailed,
    genericFailed,
    requestNotStarted,
    setAccessTokenNotStarted,
    getForceAppDataNotStarted,
    requestEmpty,
    requestBadFormat,
    stateEmpty,
    stateBadFormat,
    appDataEmpty,
    latencyEmpty,
    connectionTimedOutWithStatus, // "%1" is the status text
    connectionTimedOut,
    disconnectTimedOut,
    exceptionPrefix,
};

QString coreText(CoreText id);

// The action label of a core method ("connect" → "connect" / "连接"); other
// methods are their own label.
QString coreActionLabel(const QString &method);

} // namespace vorn::app
