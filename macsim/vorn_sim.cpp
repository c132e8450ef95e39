// vorn-sim: lays out and edits a simulated Mac under a folder.
#include <cstdio>

int main()
{
    std::puts("vorn-sim: the simulated Mac is not built yet");
    return 0;
}
