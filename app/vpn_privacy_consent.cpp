/*
 * Completes without suspending, so the unnamed page argument is never touched.
 */
#include "app/vpn_privacy_consent.h"

namespace vorn::app {

QCoro::Task<bool> ensureVpnPrivacyConsent(QObject *)
{
    co_return true;
}

} // namespace vorn::app
