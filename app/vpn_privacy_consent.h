// The consent step asked before every VPN connection. This platform asks nothing
// more than the privacy gate already did, so it completes with true at once.
#pragma once

#include <QCoroTask>

class QObject;

namespace vorn::app {

QCoro::Task<bool> ensureVpnPrivacyConsent(QObject *page = nullptr);

} // namespace vorn::app
