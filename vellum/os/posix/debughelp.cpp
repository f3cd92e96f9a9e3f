/*
 * debughelp.cpp (posix) -- the built-in "dbghelp.dll" on glibc.
 *
 * StackWalk follows frame pointers with pointer-sized words from the frame
 * it is given; modules and symbols come from dladdr (a program's own
 * functions are named when it exports its symbols), C++ names are
 * undecorated to the bare name with SYMOPT_UNDNAME, and there is no line
 * information.
 */
#include "vellum/os/posix/debughelp_posix.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/memory_query.h"
#include "vellum/os/posix/internal.h"

/* Windows' own default: undecorated names. */
static volatile DWORD s_options = SYMOPT_UNDNAME;

/* The walk's own mark in a STACKFRAME: the first call reports the frame
 * it was given, every later one the caller's. */
#define VOS_WALK_STARTED 1

static BOOL ReadWordAt(ULONG_PTR address, ULONG_PTR *word)
{
    if (VOsIsBadReadPtr((const void *)address, sizeof(*word)))
        return FALSE;
    memcpy(word, (const void *)address, sizeof(*word));
    return TRUE;
}

BOOL VOsPosixStackWalk(DWORD machine, HANDLE process, HANDLE thread, STACKFRAME *frame,
                       void *context, VOSREADMEMORYPROC readMemory,
                       VOSFUNCTIONTABLEACCESSPROC functionTableAccess,
                       VOSGETMODULEBASEPROC getModuleBase,
                       VOSTRANSLATEADDRESSPROC translateAddress)
{
    const ULONG_PTR word = sizeof(ULONG_PTR);
    if (!frame) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (frame->Reserved[0] != VOS_WALK_STARTED) {
        frame->Reserved[0] = VOS_WALK_STARTED;
        if (frame->AddrPC.Offset == 0)
            return FALSE;
    } else {
        ULONG_PTR current = frame->AddrFrame.Offset;
        ULONG_PTR next, pc;
        if (!ReadWordAt(current, &next) || !ReadWordAt(current + word, &pc) || pc == 0)
            return FALSE;
        frame->AddrPC.Offset = pc;
        frame->AddrStack.Offset = current + 2 * word;
        frame->AddrFrame.Offset = next > current && next % word == 0 ? next : 0;
    }
    ULONG_PTR returnAddress = 0;
    if (frame->AddrFrame.Offset)
        ReadWordAt(frame->AddrFrame.Offset + word, &returnAddress);
    frame->AddrReturn.Offset = returnAddress;
    frame->AddrReturn.Mode = AddrModeFlat;
    return TRUE;
}

void *VOsPosixSymFunctionTableAccess(HANDLE process, VOSDBGADDR base)
{
    /* Frames are found by their frame pointers: there are no tables. */
    return NULL;
}

BOOL VOsPosixSymGetLineFromAddr(HANDLE process, VOSDBGADDR address, DWORD *displacement,
                                IMAGEHLP_LINE *line)
{
    VOsSetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
}

VOSDBGADDR VOsPosixSymGetModuleBase(HANDLE process, VOSDBGADDR address)
{
    Dl_info info;
    if (!dladdr((const void *)address, &info) || !info.dli_fbase)
        return 0;
    return (VOSDBGADDR)info.dli_fbase;
}

/* The path of a loaded object with backslashes, the program's own from
 * /proc/self/exe. */
static void ModulePath(const char *name, char *buffer, size_t size)
{
    char self[MAX_PATH];
    if (!name || name[0] != '/') {
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        self[length > 0 ? length : 0] = '\0';
        name = self;
    }
    size_t length = strlen(name);
    if (length >= size)
        length = size - 1;
    memcpy(buffer, name, length);
    buffer[length] = '\0';
    VOsPosixToLibraryPath(buffer);
}

BOOL VOsPosixSymGetModuleInfo(HANDLE process, VOSDBGADDR address, IMAGEHLP_MODULE *info)
{
    Dl_info found;
    if (!info || !dladdr((const void *)address, &found) || !found.dli_fbase) {
        VOsSetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    info->BaseOfImage = (ULONG_PTR)found.dli_fbase;
    info->SymType = SymExport;
    ModulePath(found.dli_fname, info->ImageName, sizeof(info->ImageName));
    memcpy(info->LoadedImageName, info->ImageName, sizeof(info->LoadedImageName));
    const char *file = strrchr(info->ImageName, '\\');
    file = file ? file + 1 : info->ImageName;
    size_t length = strcspn(file, ".");
    if (length >= sizeof(info->ModuleName))
        length = sizeof(info->ModuleName) - 1;
    memcpy(info->ModuleName, file, length);
    info->ModuleName[length] = '\0';
    return TRUE;
}

DWORD VOsPosixSymGetOptions(void)
{
    return s_options;
}

DWORD VOsPosixSymSetOptions(DWORD options)
{
    s_options = options;
    return options;
}

BOOL VOsPosixSymGetSymFromAddr(HANDLE process, VOSDBGADDR address, VOSDBGADDR *displacement,
                               IMAGEHLP_SYMBOL *symbol)
{
    Dl_info found;
    if (!symbol || !dladdr((const void *)address, &found) || !found.dli_sname ||
        !found.dli_saddr) {
        VOsSetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    const char *name = found.dli_sname;
    char *undecorated = NULL;
    if (s_options & SYMOPT_UNDNAME) {
        int status = 0;
        undecorated = abi::__cxa_demangle(name, NULL, NULL, &status);
        if (status == 0 && undecorated) {
            /* The bare name, as Windows gives it: no parameter list. */
            char *parameters = strchr(undecorated, '(');
            if (parameters)
                *parameters = '\0';
            name = undecorated;
        }
    }
    size_t length = strlen(name);
    if (symbol->MaxNameLength == 0)
        length = 0;
    else if (length > symbol->MaxNameLength - 1)
        length = symbol->MaxNameLength - 1;
    memcpy(symbol->Name, name, length);
    symbol->Name[length] = '\0';
    free(undecorated);
    symbol->Address = (ULONG_PTR)found.dli_saddr;
    if (displacement)
        *displacement = (VOSDBGADDR)(address - (ULONG_PTR)found.dli_saddr);
    return TRUE;
}

BOOL VOsPosixSymInitialize(HANDLE process, const char *searchPath, BOOL invadeProcess)
{
    /* dladdr needs no setup. */
    return TRUE;
}

typedef struct VOSMODULEWALK {
    VOSENUMMODULESCALLBACK callback;
    void *context;
} VOSMODULEWALK;

static int EnumerateModule(struct dl_phdr_info *info, size_t size, void *data)
{
    VOSMODULEWALK *walk = (VOSMODULEWALK *)data;
    char path[MAX_PATH];
    ModulePath(info->dlpi_name, path, sizeof(path));
    return walk->callback(path, (VOSDBGADDR)info->dlpi_addr, walk->context) ? 0 : 1;
}

BOOL VOsPosixSymEnumerateModules(HANDLE process, VOSENUMMODULESCALLBACK callback,
                                 void *context)
{
    if (!callback) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VOSMODULEWALK walk = {callback, context};
    dl_iterate_phdr(EnumerateModule, &walk);
    return TRUE;
}

BOOL VOsPosixSymEnumerateSymbols(HANDLE process, VOSDBGADDR base,
                                 VOSENUMSYMBOLSCALLBACK callback, void *context)
{
    /* dladdr answers for one address at a time; it cannot list a
     * module's symbols.  The error log never asks for them. */
    VOsSetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

HANDLE VOsGetCurrentThread(void)
{
    /* GetCurrentThread's pseudo handle. */
    return (HANDLE)(intptr_t)-2;
}
