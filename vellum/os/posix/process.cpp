/*
 * process.cpp (posix) -- the current process, as a Windows NT system
 * would describe it.
 */
#include "vellum/os/process.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/backend/testhook.h"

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

DWORD VOsGetCurrentProcessId(void)
{
    return (DWORD)getpid();
}

BOOL VOsIsProcessRunning(DWORD processId)
{
    /* Ids that are no process's: 0, and those that kill() would take for
     * a process group. */
    if (processId == 0 || processId > (DWORD)INT32_MAX)
        return FALSE;
    if (kill((pid_t)processId, 0) == 0)
        return TRUE;
    /* EPERM: another user's process, running. */
    return errno != ESRCH;
}

/* The system's boot time in seconds since 1970, from /proc/stat. */
static BOOL BootSeconds(long long *seconds)
{
    FILE *file = fopen("/proc/stat", "r");
    if (file == NULL)
        return FALSE;
    char line[256];
    BOOL found = FALSE;
    while (!found && fgets(line, sizeof line, file) != NULL)
        found = sscanf(line, "btime %lld", seconds) == 1;
    fclose(file);
    return found;
}

BOOL VOsGetProcessStartSeconds(DWORD processId, long long *seconds)
{
    if (processId == 0 || processId > (DWORD)INT32_MAX || !seconds) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)processId);
    FILE *file = fopen(path, "r");
    if (file == NULL) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char text[1024];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    /* The command name, in parentheses, may hold spaces and parentheses
     * itself: the fields are counted from its last ')'.  The start time
     * is field 22, the 20th after it. */
    const char *p = strrchr(text, ')');
    unsigned long long ticks = 0;
    long perSecond = sysconf(_SC_CLK_TCK);
    long long boot = 0;
    if (p == NULL || perSecond <= 0 || !BootSeconds(&boot)
        || sscanf(p + 1, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &ticks) != 1) {
        VOsSetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *seconds = boot + (long long)(ticks / (unsigned long long)perSecond);
    return TRUE;
}
