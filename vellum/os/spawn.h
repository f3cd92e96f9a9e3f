/*
 * spawn.h -- starting another program and waiting for it for a while.
 *
 * On POSIX the program starts through posix_spawn in the given directory
 * with no descriptors inherited beyond standard input, output and error;
 * it gets the command line as its one argument.
 */
#ifndef VELLUM_OS_SPAWN_H
#define VELLUM_OS_SPAWN_H

#include "vellum/os/types.h"

#ifndef _WIN32
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;
#define NORMAL_PRIORITY_CLASS 0x00000020
#endif

/*
 * CreateProcessA with `application` as the exact file to start (no
 * search), `commandLine` (writable, may be changed by the call) as its
 * command line, no security attributes, no handle inheritance, the
 * creation flags, this process's environment, `directory` as its current
 * directory and a zeroed startup record of its own size.  On success the
 * caller closes both handles of *info.
 */
BOOL VOsCreateProcess(const char *application, char *commandLine, DWORD creationFlags,
                      const char *directory, PROCESS_INFORMATION *info);

/* WaitForSingleObject on a process handle: WAIT_OBJECT_0 when it ended,
 * WAIT_TIMEOUT, or WAIT_FAILED with the reason as the last error. */
DWORD VOsWaitForSingleObject(HANDLE handle, DWORD milliseconds);

#endif /* VELLUM_OS_SPAWN_H */
