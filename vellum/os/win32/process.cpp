/*
 * process.cpp (win32) -- the current process.
 */
#include "vellum/os/process.h"

#include "vellum/os/backend/testhook.h"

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
    if (process == GetCurrentProcess() && VOsTestTerminateRefused()) {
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

BOOL VOsGetProcessStartSeconds(DWORD processId, long long *seconds)
{
    if (processId == 0 || !seconds) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    /* The limited right where the system knows it, else the full one. */
    HANDLE process = OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, FALSE, processId);
    if (process == NULL)
        process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (process == NULL)
        return FALSE;
    FILETIME created, exited, kernel, user;
    BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
    CloseHandle(process);
    if (!ok)
        return FALSE;
    unsigned long long t = ((unsigned long long)created.dwHighDateTime << 32) | created.dwLowDateTime;
    *seconds = ((long long)t - 116444736000000000LL) / 10000000LL;
    return TRUE;
}
