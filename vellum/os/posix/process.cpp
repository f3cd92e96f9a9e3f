/*
 * process.cpp (posix) -- the current process, as a Windows NT system
 * would describe it.
 */
#include "vellum/os/process.h"

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/testhook.h"

/* The pseudo handle of the current process, as on Windows. */
#define VOS_CURRENT_PROCESS ((HANDLE)(intptr_t)-1)

DWORD VOsGetVersion(void)
{
    /* Version 6.1, build 7601, high bit clear: not the Windows 95 family. */
    return (7601u << 16) | (1u << 8) | 6u;
}

HANDLE VOsGetCurrentProcess(void)
{
    return VOS_CURRENT_PROCESS;
}

BOOL VOsGetExitCodeProcess(HANDLE process, DWORD *exitCode)
{
    if (process != VOS_CURRENT_PROCESS || !exitCode) {
        VOsSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = STILL_ACTIVE;
    return TRUE;
}

BOOL VOsTerminateProcess(HANDLE process, UINT exitCode)
{
    if (process != VOS_CURRENT_PROCESS) {
        VOsSetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (VOsTestTerminateRefused()) {
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    /* Like TerminateProcess: no exit handlers, no buffers flushed. */
    _exit((int)exitCode);
}
