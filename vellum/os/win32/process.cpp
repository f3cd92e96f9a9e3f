/*
 * process.cpp (win32) -- the current process.
 */
#include "vellum/os/process.h"

#include "vellum/os/testhook.h"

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
    if (process == GetCurrentProcess() && VOsTestTerminateRefused()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TerminateProcess(process, exitCode);
}
