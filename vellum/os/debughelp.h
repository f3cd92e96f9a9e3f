/*
 * debughelp.h -- the types of the debug-help library (dbghelp.dll) that
 * the error log loads at run time, and the eleven functions it looks up.
 *
 * The Windows face takes the 32-bit forms from the system headers.  On
 * POSIX the built-in "dbghelp.dll" of library.h serves the same entry
 * points on glibc: frames are walked by frame pointers with pointer-sized
 * words, modules and symbols come from dladdr (names of the program's own
 * functions need it linked with its symbols exported), and there is no
 * line information.
 */
#ifndef VELLUM_OS_DEBUGHELP_H
#define VELLUM_OS_DEBUGHELP_H

#include "vellum/os/types.h"

#ifdef _WIN32
#include <dbghelp.h>
#define VOS_DBGAPI WINAPI
#else
#define VOS_DBGAPI

typedef enum { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat } ADDRESS_MODE;

typedef struct _tagADDRESS {
    ULONG_PTR Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
} ADDRESS;

typedef struct _KDHELP {
    ULONG_PTR Thread;
    DWORD ThCallbackStack, NextCallback, FramePointer;
    ULONG_PTR KiCallUserMode, KeUserCallbackDispatcher, SystemRangeStart;
} KDHELP;

typedef struct _tagSTACKFRAME {
    ADDRESS AddrPC;
    ADDRESS AddrReturn;
    ADDRESS AddrFrame;
    ADDRESS AddrStack;
    void *FuncTableEntry;
    ULONG_PTR Params[4];
    BOOL Far;
    BOOL Virtual;
    ULONG_PTR Reserved[3];
    KDHELP KdHelp;
    ADDRESS AddrBStore;
} STACKFRAME;

typedef enum { SymNone, SymCoff, SymCv, SymPdb, SymExport, SymDeferred, SymSym, SymDia,
               SymVirtual } SYM_TYPE;

typedef struct _IMAGEHLP_MODULE {
    DWORD SizeOfStruct;
    ULONG_PTR BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    CHAR ModuleName[32];
    CHAR ImageName[256];
    CHAR LoadedImageName[256];
} IMAGEHLP_MODULE;

typedef struct _IMAGEHLP_SYMBOL {
    DWORD SizeOfStruct;
    ULONG_PTR Address;
    DWORD Size;
    DWORD Flags;
    DWORD MaxNameLength;
    CHAR Name[1];
} IMAGEHLP_SYMBOL;

typedef struct _IMAGEHLP_LINE {
    DWORD SizeOfStruct;
    void *Key;
    DWORD LineNumber;
    CHAR *FileName;
    ULONG_PTR Address;
} IMAGEHLP_LINE;

#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define SYMOPT_CASE_INSENSITIVE 0x00000001
#define SYMOPT_UNDNAME 0x00000002
#define SYMOPT_DEFERRED_LOADS 0x00000004
#define SYMOPT_LOAD_LINES 0x00000010
#endif /* _WIN32 */

/* The address-sized integer the debug-help functions take. */
#ifdef _WIN32
typedef DWORD VOSDBGADDR;
#else
typedef ULONG_PTR VOSDBGADDR;
#endif

typedef BOOL(VOS_DBGAPI *VOSREADMEMORYPROC)(HANDLE process, VOSDBGADDR base, void *buffer,
                                            DWORD size, DWORD *done);
typedef void *(VOS_DBGAPI *VOSFUNCTIONTABLEACCESSPROC)(HANDLE process, VOSDBGADDR base);
typedef VOSDBGADDR(VOS_DBGAPI *VOSGETMODULEBASEPROC)(HANDLE process, VOSDBGADDR address);
typedef VOSDBGADDR(VOS_DBGAPI *VOSTRANSLATEADDRESSPROC)(HANDLE process, HANDLE thread,
                                                       ADDRESS *address);
typedef BOOL(VOS_DBGAPI *VOSENUMMODULESCALLBACK)(const char *name, VOSDBGADDR base,
                                                 void *context);
typedef BOOL(VOS_DBGAPI *VOSENUMSYMBOLSCALLBACK)(const char *name, VOSDBGADDR address,
                                                 ULONG size, void *context);

/* The eleven functions, in the order the error log looks them up. */
typedef BOOL(VOS_DBGAPI *VOSSTACKWALKPROC)(DWORD machine, HANDLE process, HANDLE thread,
                                           STACKFRAME *frame, void *context,
                                           VOSREADMEMORYPROC readMemory,
                                           VOSFUNCTIONTABLEACCESSPROC functionTableAccess,
                                           VOSGETMODULEBASEPROC getModuleBase,
                                           VOSTRANSLATEADDRESSPROC translateAddress);
typedef void *(VOS_DBGAPI *VOSSYMFUNCTIONTABLEACCESSPROC)(HANDLE process, VOSDBGADDR base);
typedef BOOL(VOS_DBGAPI *VOSSYMGETLINEFROMADDRPROC)(HANDLE process, VOSDBGADDR address,
                                                    DWORD *displacement, IMAGEHLP_LINE *line);
typedef VOSDBGADDR(VOS_DBGAPI *VOSSYMGETMODULEBASEPROC)(HANDLE process, VOSDBGADDR address);
typedef BOOL(VOS_DBGAPI *VOSSYMGETMODULEINFOPROC)(HANDLE process, VOSDBGADDR address,
                                                  IMAGEHLP_MODULE *info);
typedef DWORD(VOS_DBGAPI *VOSSYMGETOPTIONSPROC)(void);
typedef BOOL(VOS_DBGAPI *VOSSYMGETSYMFROMADDRPROC)(HANDLE process, VOSDBGADDR address,
                                                   VOSDBGADDR *displacement,
                                                   IMAGEHLP_SYMBOL *symbol);
typedef BOOL(VOS_DBGAPI *VOSSYMINITIALIZEPROC)(HANDLE process, const char *searchPath,
                                               BOOL invadeProcess);
typedef DWORD(VOS_DBGAPI *VOSSYMSETOPTIONSPROC)(DWORD options);
typedef BOOL(VOS_DBGAPI *VOSSYMENUMERATEMODULESPROC)(HANDLE process,
                                                     VOSENUMMODULESCALLBACK callback,
                                                     void *context);
typedef BOOL(VOS_DBGAPI *VOSSYMENUMERATESYMBOLSPROC)(HANDLE process, VOSDBGADDR base,
                                                     VOSENUMSYMBOLSCALLBACK callback,
                                                     void *context);

/* The thread the calling code runs on (GetCurrentThread's pseudo handle). */
HANDLE VOsGetCurrentThread(void);

#endif /* VELLUM_OS_DEBUGHELP_H */
