/*
 * library.cpp (win32) -- libraries loaded at run time.
 */
#include "vellum/os/library.h"

// Loads libraries, finds their functions and releases them.
HMODULE VOsLoadLibrary(const char *name)
{
    return LoadLibraryA(name);
}

VOSPROC VOsGetProcAddress(HMODULE module, const char *name)
{
    return (VOSPROC)(void *)GetProcAddress(module, name);
}

BOOL VOsFreeLibrary(HMODULE module)
{
    return FreeLibrary(module);
}

BOOL VOsIsLibraryLoaded(const char *name)
{
    // GetModuleHandleA adds no reference, so asking neither loads the library nor keeps it loaded.
    return GetModuleHandleA(name) != NULL;
}
