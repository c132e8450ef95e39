// Links opened from screens, with their notices shown in the page that asked
// (and only while it is still mounted):
//   openExternalUrlFromContext     a plain link from the server (announcement):
//                                  only absolute http or https links with a host
//                                  are opened; anything else is "Invalid link".
//   openCustomerServiceFromContext the configured customer-service link.
//   ssoNoticesFor                  the busy notice and messages of the single
//                                  sign-on opener, bound to a page.
#pragma once

#include "app/auth_service.h"

#include <QString>

class QWidget;

namespace vorn::app {

// Whether the link was opened. An empty link shows nothing.
bool openExternalUrlFromContext(QWidget *context, const QString &link);
bool openCustomerServiceFromContext(QWidget *context);
SsoPageNotices ssoNoticesFor(QWidget *context);

} // namespace vorn::app
