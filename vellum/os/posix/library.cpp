/*
 * library.cpp (posix) -- the libraries the library loads by their Windows
 * names, built in: "KERNEL32.DLL" with IsDebuggerPresent, "dbghelp.dll"
 * with the debug-help functions (debughelp.cpp) and "advapi32.dll" with the
 * CryptoAPI functions (crypto.cpp).
 */
#include "vellum/os/library.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "vellum/os/debug.h"
#include "vellum/os/error.h"
#include "vellum/os/backend/testhook.h"
#include "vellum/os/posix/crypto_posix.h"
#include "vellum/os/posix/debughelp_posix.h"

// Imitates dynamic loading with fixed tables of functions that are already linked into the
// program. VOsLoadLibrary finds a record by name, raises its reference count and hands out its
// address as the module handle. VOsGetProcAddress and VOsFreeLibrary pass that handle through
// LibraryOf, which accepts it only while the count is above zero. The counts in s_libraries are
// the only state that changes, and they are updated atomically.
typedef struct VOSEXPORT {
    const char *name;
    VOSPROC proc;
} VOSEXPORT;

/* A built-in library; its handle is the address of its record. */
typedef struct VOSLIBRARY {
    const char *name;
    const VOSEXPORT *exports;
    int exportCount;
    volatile int references;
} VOSLIBRARY;

// Erases the function's type so that different signatures fit one table; a caller must cast the
// pointer back to the real signature before calling it.
#define VOS_EXPORT(name, function) {name, (VOSPROC)(void *)(function)}

static const VOSEXPORT s_kernelExports[] = {
    VOS_EXPORT("IsDebuggerPresent", VOsIsDebuggerPresent),
};

static const VOSEXPORT s_debugHelpExports[] = {
    VOS_EXPORT("StackWalk", VOsPosixStackWalk),
    VOS_EXPORT("SymFunctionTableAccess", VOsPosixSymFunctionTableAccess),
    VOS_EXPORT("SymGetLineFromAddr", VOsPosixSymGetLineFromAddr),
    VOS_EXPORT("SymGetModuleBase", VOsPosixSymGetModuleBase),
    VOS_EXPORT("SymGetModuleInfo", VOsPosixSymGetModuleInfo),
    VOS_EXPORT("SymGetOptions", VOsPosixSymGetOptions),
    VOS_EXPORT("SymGetSymFromAddr", VOsPosixSymGetSymFromAddr),
    VOS_EXPORT("SymInitialize", VOsPosixSymInitialize),
    VOS_EXPORT("SymSetOptions", VOsPosixSymSetOptions),
    VOS_EXPORT("SymEnumerateModules", VOsPosixSymEnumerateModules),
    VOS_EXPORT("SymEnumerateSymbols", VOsPosixSymEnumerateSymbols),
};

static const VOSEXPORT s_advapiExports[] = {
    VOS_EXPORT("CryptAcquireContextA", VOsPosixCryptAcquireContextA),
    VOS_EXPORT("CryptReleaseContext", VOsPosixCryptReleaseContext),
    VOS_EXPORT("CryptImportKey", VOsPosixCryptImportKey),
    VOS_EXPORT("CryptDestroyKey", VOsPosixCryptDestroyKey),
    VOS_EXPORT("CryptCreateHash", VOsPosixCryptCreateHash),
    VOS_EXPORT("CryptHashData", VOsPosixCryptHashData),
    VOS_EXPORT("CryptDestroyHash", VOsPosixCryptDestroyHash),
    VOS_EXPORT("CryptVerifySignatureA", VOsPosixCryptVerifySignatureA),
};

// Not const, because the reference counts live in the records. The export counts come from sizeof,
// so a new table entry is picked up by itself.
static VOSLIBRARY s_libraries[] = {
    {"KERNEL32.DLL", s_kernelExports, sizeof(s_kernelExports) / sizeof(s_kernelExports[0]), 0},
    {"dbghelp.dll", s_debugHelpExports,
     sizeof(s_debugHelpExports) / sizeof(s_debugHelpExports[0]), 0},
    {"advapi32.dll", s_advapiExports, sizeof(s_advapiExports) / sizeof(s_advapiExports[0]), 0},
};

// Ignores case as Windows does, but the extension must be there: "Kernel32.dll" matches,
// "kernel32" does not.
static VOSLIBRARY *FindLibrary(const char *name)
{
    for (size_t i = 0; i < sizeof(s_libraries) / sizeof(s_libraries[0]); ++i) {
        if (strcasecmp(s_libraries[i].name, name) == 0)
            return &s_libraries[i];
    }
    return NULL;
}

HMODULE VOsLoadLibrary(const char *name)
{
    if (!name || !name[0]) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    VOSLIBRARY *library = FindLibrary(name);
    // The test hook can make a built-in library appear to be absent; no reference is taken then.
    if (!library || VOsTestLibraryMissing(name)) {
        VOsSetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    __atomic_add_fetch(&library->references, 1, __ATOMIC_SEQ_CST);
    return (HMODULE)library;
}

// Compares addresses without reading through `module`, so a foreign or NULL handle is simply not
// found.
static VOSLIBRARY *LibraryOf(HMODULE module)
{
    for (size_t i = 0; i < sizeof(s_libraries) / sizeof(s_libraries[0]); ++i) {
        if ((HMODULE)&s_libraries[i] == module && s_libraries[i].references > 0)
            return &s_libraries[i];
    }
    return NULL;
}

VOSPROC VOsGetProcAddress(HMODULE module, const char *name)
{
    VOSLIBRARY *library = LibraryOf(module);
    if (!library) {
        VOsSetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    // Export names are case-sensitive, unlike library names. A NULL name skips the loop and ends
    // as ERROR_PROC_NOT_FOUND.
    for (int i = 0; name && i < library->exportCount; ++i) {
        if (strcmp(library->exports[i].name, name) == 0)
            return library->exports[i].proc;
    }
    VOsSetLastError(ERROR_PROC_NOT_FOUND);
    return NULL;
}

// Each successful load needs its own free: after two loads the first free leaves the handle valid,
// the second brings the count to 0, and a third fails. Nothing is unloaded, so function pointers
// already fetched still work.
BOOL VOsFreeLibrary(HMODULE module)
{
    VOSLIBRARY *library = LibraryOf(module);
    if (!library) {
        VOsSetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    __atomic_sub_fetch(&library->references, 1, __ATOMIC_SEQ_CST);
    return TRUE;
}

// Takes no reference and leaves the last error alone; a NULL or unknown name is just FALSE.
BOOL VOsIsLibraryLoaded(const char *name)
{
    VOSLIBRARY *library = name ? FindLibrary(name) : NULL;
    return library && library->references > 0;
}
