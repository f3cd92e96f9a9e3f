/*
 * process.cpp (win32) -- the current process.
 */
#include "vellum/os/process.h"

// Forwards to the Win32 process calls, with a test switch ahead of termination.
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
    char refused[8];
    // The variable's value is ignored: one too long for the buffer returns the needed size, which
    // is still above zero.
    if (process == GetCurrentProcess() &&
        GetEnvironmentVariableA("VELLUM_TERMINATE_REFUSED", refused, sizeof(refused)) > 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TerminateProcess(process, exitCode);
}
