/*
 * fault.h -- fault injection at the platform boundary, for tests only.
 *
 * Compiled only when the build defines VELLUM_FAULT_INJECTION (the CMake
 * option of that name, on in the native test build, never in the product).
 * A test arms the switch for a set of call kinds; the Nth call of those
 * kinds from then on fails with the chosen Win32 error code, once or (with
 * VOS_FAULT_PERSISTENT) from then on, and every call of every kind is
 * counted.  A loop runs an operation with N = 1, 2, ... until it ends
 * without an injected failure, which also tells it how many injection
 * points the operation passes.
 *
 * Where the calls are hooked (the POSIX backend; the win32 backend routes
 * nothing through the switch and counts nothing):
 *   VOS_FAULT_FILE_OPEN    VOsCreateFile with OPEN_EXISTING; the registry's
 *                          open of a hive file
 *   VOS_FAULT_FILE_CREATE  VOsCreateFile with any other disposition,
 *                          VOsCreateDirectory; the registry's temporary
 *                          file and its directories
 *   VOS_FAULT_FILE_READ    VOsReadFile; the registry's read of a hive
 *   VOS_FAULT_FILE_WRITE   VOsWriteFile, VOsFlushFile; the registry's
 *                          writes and flush of a new hive file
 *   VOS_FAULT_FILE_SEEK    VOsSetFilePointer
 *   VOS_FAULT_FILE_CLOSE   VOsCloseHandle, the registry's close of a new
 *                          hive file.  The handle is closed and its record
 *                          released first: a failed close leaves nothing
 *                          open, as CloseHandle on a handle whose last
 *                          write-behind failed.
 *   VOS_FAULT_FILE_DELETE  VOsDeleteFile
 *   VOS_FAULT_FILE_RENAME  VOsMoveFileReplace; the registry's rename of a
 *                          new hive file over the old one
 *   VOS_FAULT_MAPPING      mapping a file
 *   VOS_FAULT_MEMORY       VOsVirtualAlloc (reserve and commit)
 *   VOS_FAULT_REG_OPEN     VOsRegOpenKey, VOsRegCreateKey
 *   VOS_FAULT_REG_QUERY    VOsRegQueryValue
 *   VOS_FAULT_REG_SET      VOsRegSetValue, VOsRegDeleteValue,
 *                          VOsRegDeleteTree
 *   VOS_FAULT_PROCESS      starting a process
 *   VOS_FAULT_MODULE       VOsGetModuleFileName
 *   VOS_FAULT_EVENT        VOsCreateEvent of a named event (an instance
 *                          marker)
 * A failing call does nothing else: it returns its failure value with the
 * code as its last error (the registry calls return the code).  The
 * registry's own file calls report the code through errno, so a code that
 * no errno stands for reaches the caller as ERROR_GEN_FAILURE (31).
 */
#ifndef VELLUM_OS_FAULT_H
#define VELLUM_OS_FAULT_H

#include "vellum/os/types.h"
#include "vellum/os/error.h"

enum VOSFAULTKIND {
    VOS_FAULT_FILE_OPEN,
    VOS_FAULT_FILE_CREATE,
    VOS_FAULT_FILE_READ,
    VOS_FAULT_FILE_WRITE,
    VOS_FAULT_FILE_SEEK,
    VOS_FAULT_FILE_CLOSE,
    VOS_FAULT_FILE_DELETE,
    VOS_FAULT_FILE_RENAME,
    VOS_FAULT_MAPPING,
    VOS_FAULT_MEMORY,
    VOS_FAULT_REG_OPEN,
    VOS_FAULT_REG_QUERY,
    VOS_FAULT_REG_SET,
    VOS_FAULT_PROCESS,
    VOS_FAULT_MODULE,
    VOS_FAULT_EVENT,
    VOS_FAULT_KINDS
};

#define VOS_FAULT_MASK(kind) (1u << (kind))
#define VOS_FAULT_ALL_FILE 0xFFu /* open through rename */
#define VOS_FAULT_ALL_REGISTRY \
    (VOS_FAULT_MASK(VOS_FAULT_REG_OPEN) | VOS_FAULT_MASK(VOS_FAULT_REG_QUERY) | \
     VOS_FAULT_MASK(VOS_FAULT_REG_SET))

/* VOsFaultArm flags. */
#define VOS_FAULT_PERSISTENT 0x1 /* the Nth call and every later one fail */

#ifdef VELLUM_FAULT_INJECTION

/*
 * Arms the switch: counting from this call, the nth call (1 = the next) of
 * a kind in `mask` fails with `error`.  Rearming replaces what was armed
 * and clears the count of injected failures; the per-kind call counts go
 * on.  A mask of 0 disarms.
 */
void VOsFaultArm(DWORD mask, DWORD nth, DWORD error, DWORD flags);

/* Disarms and sets every count to 0. */
void VOsFaultReset(void);

/* Calls of `kind` that reached a hook since the last reset. */
DWORD VOsFaultCalls(DWORD kind);

/* Failures injected since the switch was last armed, and the kind of the
 * last one (VOS_FAULT_KINDS when none). */
DWORD VOsFaultInjected(void);
DWORD VOsFaultLastKind(void);
/* The last injected call's number among the calls of its kind since the
 * last reset (1 = the first), 0 when none: compared with VOsFaultCalls
 * after a run, it tells whether that was the kind's last call. */
DWORD VOsFaultLastCall(void);

/*
 * The hook: counts a call of `kind` and tells whether it is to fail, with
 * the code in *error.  Called by the backends through the macros below.
 */
BOOL VOsFaultHit(DWORD kind, DWORD *error);

/*
 * The program's own path as VOsGetModuleFileName (NULL) reports it, in the
 * system's spelling: a test that runs a program's body in-process names
 * the program it built in a scratch directory, so that what the program
 * finds beside itself (its archive, its log, its Errors folder) is there.
 * NULL gives the running executable again.  The text is copied.
 */
void VOsFaultSetProgramPath(const char *systemPath);
/* The path set above, or NULL. */
const char *VOsFaultProgramPath(void);

/* In a function that reports through the last error: fail with `value`. */
#define VOS_FAULT_POINT(kind, value)                \
    do {                                            \
        DWORD vosFaultError_;                       \
        if (VOsFaultHit((kind), &vosFaultError_)) { \
            VOsSetLastError(vosFaultError_);        \
            return (value);                         \
        }                                           \
    } while (0)

/* In a function that returns its error code (the registry calls). */
#define VOS_FAULT_POINT_CODE(kind)                  \
    do {                                            \
        DWORD vosFaultError_;                       \
        if (VOsFaultHit((kind), &vosFaultError_))   \
            return (LONG)vosFaultError_;            \
    } while (0)

#else

#define VOS_FAULT_POINT(kind, value) ((void)0)
#define VOS_FAULT_POINT_CODE(kind) ((void)0)

#endif /* VELLUM_FAULT_INJECTION */

#endif /* VELLUM_OS_FAULT_H */
