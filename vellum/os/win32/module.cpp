/*
 * module.cpp -- the program's module: handle, file name, resources.
 */
#include "vellum/os/module.h"

HMODULE VOsGetModuleHandle(void)
{
    return GetModuleHandleA(NULL);
}

DWORD VOsGetModuleFileName(HMODULE module, char *buffer, DWORD size)
{
    DWORD n = GetModuleFileNameA(module, buffer, size);
    /* Older systems (and Wine) leave a cut path unterminated and report no
     * error; the library always gets a terminated path and 122. */
    if (size && n >= size) {
        buffer[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return n;
}

const void *VOsFindResource(HMODULE module, const char *type, const char *name,
                            DWORD *size)
{
    HRSRC info = FindResourceA(module, name, type);
    if (!info)
        return NULL;
    HGLOBAL loaded = LoadResource(module, info);
    if (!loaded)
        return NULL;
    if (size)
        *size = SizeofResource(module, info);
    return LockResource(loaded);
}

int VOsLoadString(HMODULE module, UINT id, char *buffer, int size)
{
    return LoadStringA(module, id, buffer, size);
}
