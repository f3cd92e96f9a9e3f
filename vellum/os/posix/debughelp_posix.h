/*
 * debughelp_posix.h -- for the POSIX backend only: the functions of the
 * built-in "dbghelp.dll" (debughelp.cpp), exported by library.cpp.
 */
#ifndef VELLUM_OS_POSIX_DEBUGHELP_POSIX_H
#define VELLUM_OS_POSIX_DEBUGHELP_POSIX_H

#include "vellum/os/debughelp.h"

/* These declarations give the stack-walking and symbol functions behind the rows of
   s_debugHelpExports in library.cpp. Callers that go through VOsGetProcAddress receive them as
   plain VOSPROC pointers and cast them back, so the compiler cannot compare such a call with the
   parameter lists here; a changed signature has to be changed at those casts too. */
BOOL VOsPosixStackWalk(DWORD machine, HANDLE process, HANDLE thread, STACKFRAME *frame,
                       void *context, VOSREADMEMORYPROC readMemory,
                       VOSFUNCTIONTABLEACCESSPROC functionTableAccess,
                       VOSGETMODULEBASEPROC getModuleBase,
                       VOSTRANSLATEADDRESSPROC translateAddress);
void *VOsPosixSymFunctionTableAccess(HANDLE process, VOSDBGADDR base);
BOOL VOsPosixSymGetLineFromAddr(HANDLE process, VOSDBGADDR address, DWORD *displacement,
                                IMAGEHLP_LINE *line);
VOSDBGADDR VOsPosixSymGetModuleBase(HANDLE process, VOSDBGADDR address);
BOOL VOsPosixSymGetModuleInfo(HANDLE process, VOSDBGADDR address, IMAGEHLP_MODULE *info);
DWORD VOsPosixSymGetOptions(void);
BOOL VOsPosixSymGetSymFromAddr(HANDLE process, VOSDBGADDR address, VOSDBGADDR *displacement,
                               IMAGEHLP_SYMBOL *symbol);
BOOL VOsPosixSymInitialize(HANDLE process, const char *searchPath, BOOL invadeProcess);
DWORD VOsPosixSymSetOptions(DWORD options);
/* A declaration here does not make a function available by name; it also needs its own VOS_EXPORT
   row in library.cpp. */
BOOL VOsPosixSymEnumerateModules(HANDLE process, VOSENUMMODULESCALLBACK callback,
                                 void *context);
BOOL VOsPosixSymEnumerateSymbols(HANDLE process, VOSDBGADDR base,
                                 VOSENUMSYMBOLSCALLBACK callback, void *context);

#endif /* VELLUM_OS_POSIX_DEBUGHELP_POSIX_H */
