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
    char refused[8];
    if (process == GetCurrentProcess() &&
        GetEnvironmentVariableA("VELLUM_TERMINATE_REFUSED", refused, sizeof(refused)) > 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TerminateProcess(process, exitCode);
}

DWORD VOsGetCurrentProcessId(void)
{
    return GetCurrentProcessId();
}

BOOL VOsIsProcessRunning(DWORD processId)
{
    if (processId == 0)
        return FALSE;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process == NULL) {
        /* 87: no process has that id.  Anything else (access denied to
         * another user's process) leaves it possibly running. */
        return GetLastError() != ERROR_INVALID_PARAMETER;
    }
    /* A handle can outlive its process: it has ended once signalled. */
    BOOL running = WaitForSingleObject(process, 0) != WAIT_OBJECT_0;
    CloseHandle(process);
    return running;
}
