/*
 * process.cpp (win32) -- the current process.
 */
#include "vellum/os/process.h"

DWORD VOsGetVersion(void)
{
    return GetVersion();
}

HANDLE VOsGetCurrentProcess(void)
{
    return GetCurrentProcess();
}

BOOL VOsGetExitCodeProcess(HANDLE process, DWORD *exitCode)
{
    return GetExitCodeProcess(process, exitCode);
}

BOOL VOsTerminateProcess(HANDLE process, UINT exitCode)
{
    return TerminateProcess(process, exitCode);
}
