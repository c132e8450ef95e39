// vornhelper: the privileged helper daemon.
#include "helper/cli.h"

#include <csignal>

int main(int argc, char **argv)
{
    // A peer that has gone (a proxy, a tool's pipe) must fail a write, not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    return vorn::helper::helperMain(argc, argv);
}
