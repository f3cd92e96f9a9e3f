/*
 * library.h -- system libraries loaded at run time and their functions.
 *
 * On POSIX the libraries the library asks for by their Windows names are
 * built in: "KERNEL32.DLL" exports IsDebuggerPresent, "dbghelp.dll"
 * exports the debug-help functions of debughelp.h and "advapi32.dll" the
 * CryptoAPI functions of crypto.h (names compared without regard to case).  Any other name fails with ERROR_MOD_NOT_FOUND.
 *
 * Test facility, POSIX only, in programs linked with the test facilities
 * only (testhook.h; never the product): the environment variable
 * VELLUM_MISSING_LIBRARIES, a comma-separated list of such names, makes
 * those libraries missing.  (On the Windows face WINEDLLOVERRIDES
 * "dbghelp=d" does the same under Wine.)
 */
#ifndef VELLUM_OS_LIBRARY_H
#define VELLUM_OS_LIBRARY_H

#include "vellum/os/types.h"

/* The calling convention of the system's exported functions. */
#ifdef _WIN32
#define VOS_WINAPI WINAPI
#else
#define VOS_WINAPI
#endif

/* A function of a library, to be cast to its real type. */
typedef void (*VOSPROC)(void);

/* LoadLibraryA: NULL with the reason as the last error. */
HMODULE VOsLoadLibrary(const char *name);

/* GetProcAddress: NULL with ERROR_PROC_NOT_FOUND when there is none. */
VOSPROC VOsGetProcAddress(HMODULE module, const char *name);

/* FreeLibrary. */
BOOL VOsFreeLibrary(HMODULE module);

/* Whether a library of that name is loaded in the process now
 * (GetModuleHandleA finds it). */
BOOL VOsIsLibraryLoaded(const char *name);

#endif /* VELLUM_OS_LIBRARY_H */
