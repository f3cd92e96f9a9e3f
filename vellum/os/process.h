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
