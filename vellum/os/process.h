/*
 * process.h -- the current process: its version word, exit code and
 * termination.
 */
#ifndef VELLUM_OS_PROCESS_H
#define VELLUM_OS_PROCESS_H

#include "vellum/os/types.h"

/* GetVersion: the system's version word.  The high bit is set on the
 * Windows 95 family only; the POSIX backend reports an NT-like system. */
DWORD VOsGetVersion(void);

/* GetCurrentProcess: the pseudo handle of the current process. */
HANDLE VOsGetCurrentProcess(void);

/* GetCurrentProcessId. */
DWORD VOsGetCurrentProcessId(void);

/*
 * Whether a process of that id is running now.  TRUE also when the
 * system will not tell (another user's process): callers use it to leave
 * alone what may belong to a live process, so doubt counts as running.
 * Id 0 is never a running process.
 */
BOOL VOsIsProcessRunning(DWORD processId);

/* When the running process of that id started, in whole seconds since
 * 1970 (UTC); FALSE when there is none or the system will not tell. */
BOOL VOsGetProcessStartSeconds(DWORD processId, long long *seconds);

/* GetExitCodeProcess: STILL_ACTIVE (259) while the process runs. */
BOOL VOsGetExitCodeProcess(HANDLE process, DWORD *exitCode);

/*
 * TerminateProcess: on the current process it does not return when it
 * succeeds.  The POSIX backend supports the current process only.
 *
 * Test facility, on both faces, in programs linked with the test facilities
 * only (testhook.h; in the product the termination always happens): while
 * the environment variable VELLUM_TERMINATE_REFUSED is set, terminating the
 * current process fails with ERROR_ACCESS_DENIED, so that tests can follow
 * a termination that did not happen.
 */
BOOL VOsTerminateProcess(HANDLE process, UINT exitCode);

#endif /* VELLUM_OS_PROCESS_H */
