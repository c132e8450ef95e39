// The shell text that points command-line programs at the local proxy.
#pragma once

#include <QString>

namespace vorn::app {

class TerminalProxy {
public:
    // Three export lines (http_proxy, https_proxy, all_proxy) joined by "\n",
    // without a final line end.
    static QString format(int port);
};

} // namespace vorn::app
