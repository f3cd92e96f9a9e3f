/*
 * internal.h -- what the POSIX backend's files share: the handle record,
 * the errno to Win32 mapping and the path conversion.
 */
#ifndef VELLUM_OS_POSIX_INTERNAL_H
#define VELLUM_OS_POSIX_INTERNAL_H

#include <pthread.h>

#include "vellum/os/types.h"

/*
 * Every HANDLE the POSIX backend hands out points to one of these.  Each
 * kind of object (file, event, process, thread, mapping...) embeds it
 * first and gives its own close routine, so VOsCloseHandle closes any of
 * them.
 */
#define VOS_HANDLE_MAGIC 0x564F5348u /* "VOSH" */

typedef struct VOSHANDLE {
    DWORD magic;
    DWORD kind;
    BOOL (*close)(struct VOSHANDLE *handle);
} VOSHANDLE;

enum {
    VOS_HANDLE_FILE = 1,
    VOS_HANDLE_EVENT,
    VOS_HANDLE_PROCESS,
    VOS_HANDLE_THREAD,
    VOS_HANDLE_MAPPING,
    VOS_HANDLE_FIND,
    VOS_HANDLE_OWN_THREAD, /* a thread of this process (thread.h) */
};

/* The record behind `handle` when it is a live handle of `kind`, else NULL
 * with ERROR_INVALID_HANDLE as the last error. */
VOSHANDLE *VOsPosixHandle(HANDLE handle, DWORD kind);

/* The descriptor of a file handle, or -1 with ERROR_INVALID_HANDLE. */
int VOsPosixFileDescriptor(HANDLE handle);

/* The Win32 code a Windows program would see for errno `e`; `path` (may be
 * NULL) tells a missing file (2) from a missing directory (3). */
DWORD VOsPosixErrorFromErrno(int e, const char *path);

/* Sets the last error from errno and returns FALSE. */
BOOL VOsPosixFail(const char *path);

/*
 * The fault switch (vellum/os/fault.h) on a system call made by the
 * backend itself: when the call of `kind` is to fail, sets errno to the
 * errno that stands for the injected Win32 code (EIO when none does) and
 * is true, so that `VOS_FAULT_SYSCALL(kind) ? -1 : call(...)` takes the
 * call's own error path.  Constant false without the switch.
 */
#ifdef VELLUM_FAULT_INJECTION
BOOL VOsPosixFaultErrno(DWORD kind);
#define VOS_FAULT_SYSCALL(kind) VOsPosixFaultErrno(kind)
#else
#define VOS_FAULT_SYSCALL(kind) 0
#endif

/*
 * Converts a library path (backslashes) into a system path ('/') in `out`
 * of `size` bytes; FALSE with ERROR_FILENAME_EXCED_RANGE when it does not
 * fit.  VOsPosixToLibraryPath does the reverse in place.
 */
BOOL VOsPosixSystemPath(const char *path, char *out, size_t size);
void VOsPosixToLibraryPath(char *path);

/*
 * Waits on `cond` (made by VOsPosixCondInit) with `mutex` held until *flag
 * is nonzero or `milliseconds` have passed (INFINITE: no limit).
 * WAIT_OBJECT_0 or WAIT_TIMEOUT.
 */
void VOsPosixCondInit(pthread_cond_t *cond);
DWORD VOsPosixWaitFlag(pthread_cond_t *cond, pthread_mutex_t *mutex, const volatile BOOL *flag,
                       DWORD milliseconds);

/* The waits of VOsWaitForSingleObject by kind of handle. */
DWORD VOsPosixWaitEvent(VOSHANDLE *event, DWORD milliseconds);
DWORD VOsPosixWaitThread(VOSHANDLE *thread, DWORD milliseconds);

#endif /* VELLUM_OS_POSIX_INTERNAL_H */
