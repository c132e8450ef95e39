// vornhelper: the privileged helper daemon.
#include "helper/cli.h"

int main(int argc, char **argv)
{
    return vorn::helper::helperMain(argc, argv);
}
