/*
 * Joins one host and port into three exports; https_proxy keeps the http scheme because it names
 * the proxy's protocol, not the target's.
 */
#include "app/terminal_proxy.h"

#include "app/system_proxy.h"

namespace vorn::app {

QString TerminalProxy::format(int port)
{
    const QString endpoint = QString::fromLatin1(kLocalProxyHost) + QLatin1Char(':') + QString::number(port);
    return QStringLiteral("export http_proxy=http://") + endpoint + QStringLiteral("\nexport https_proxy=http://") +
           endpoint + QStringLiteral("\nexport all_proxy=socks5://") + endpoint;
}

} // namespace vorn::app
