// vornhelper: the privileged helper daemon.
#include <cstdio>

int main()
{
    std::fputs("vornhelper: the daemon is not built yet\n", stderr);
    return 0;
}
