// The texts of the account service, the public configuration, the update check
// and the routing rules in English and Chinese, taken in the current language.
#pragma once

#include <QString>

namespace vorn::app {

enum class ServiceText {
    // Account service.
    enterEmail,
    enterPassword,
    loginFailed,
    loginMissingToken,
    duplicateServiceToken,
    registerFailed,
    serviceMissingToken,
    appDataFetchFailed,
    serviceUnavailableOrDenied,
    sessionExpired,
    serviceTemporarilyUnavailable,
    serviceNotFoundOrDenied,
    invalidAppDataFormat,
    invalidCredentials,
    ssoCoreFailed,
    ssoGenerateFailed,
    ssoInvalidResponse,
    ssoGenerateFailedRetry,
    ssoInvalidLink,
    ssoLaunchFailed,
    ssoOpenFailed,
    redirecting,
    // Public configuration and update check.
    customerServiceNotConfigured,
    customerServiceInvalid,
    customerServiceLaunchFailed,
    updateCheckFailed,
    updateDownloadUrlMissing,
    // Routing rules and proxy mode.
    rulesDomainConflict,
    rulesIpConflict,
    rulesStartupGuard,
    rulesNotConfigured,
    rulesCountSuffix,
    modeGlobalLabel,
    modeRuleLabel,
    modeGlobalTag,
    modeRuleTag,
};

QString serviceText(ServiceText id);

} // namespace vorn::app
