/*
 * main.cpp -- the entry of the pre-patch program.  It takes nothing from
 * its command line; the exit code is 1 when the run failed.
 */
#include "Patcher/Prepatch/prepatch.h"

#ifdef _WIN32
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    return PrepatchMain();
}
#else
int main(void)
{
    return PrepatchMain();
}
#endif
