/*
 * dialoghost.cpp -- shows the pre-patch's error details dialog over a run
 * log of known text, for the GUI test's driver: the log has more lines than
 * the box shows, so that the box scrolls.
 */
#include <stdio.h>

#include "Patcher/Prepatch/prepatch.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    LogAppend("Korvane PrePatch v2.23 compiled on May 25 2001\n");
    for (int i = 1; i <= 40; ++i)
        LogPrintf("Detail line %d: C:\\Games\\Ironvale II\\file%02d.dat\n", i, i);
    LogAppend("ERROR: unable to authenticate archive\n\nRESULT: Prepatch failed\n\n");
    ShowErrorDialog(IDD_ERROR_DIALOG);
    LogFree();
    return 0;
}
