// The demo account service. Its API comes with the service's own units.
#include <cstdio>

int main()
{
    std::puts("vorn-demo-service: the demo account service is not built yet");
    return 0;
}
