/*
 * registry.cpp (win32) -- the registry calls of the platform layer, one
 * Win32 call each.  The Win32 functions already return their error code,
 * so the results are passed through unchanged.
 */
#include "vellum/os/registry.h"

LONG VOsRegOpenKey(HKEY root, const char *path, DWORD access, HKEY *key)
{
    return RegOpenKeyExA(root, path, 0, access, key);
}

LONG VOsRegCreateKey(HKEY root, const char *path, DWORD access, HKEY *key)
{
    return RegCreateKeyExA(root, path, 0, NULL, REG_OPTION_NON_VOLATILE, access,
                           NULL, key, NULL);
}

LONG VOsRegQueryValue(HKEY key, const char *name, DWORD *type, void *data,
                      DWORD *size)
{
    return RegQueryValueExA(key, name, NULL, type, (BYTE *)data, size);
}

LONG VOsRegSetValue(HKEY key, const char *name, DWORD type, const void *data,
                    DWORD size)
{
    return RegSetValueExA(key, name, 0, type, (const BYTE *)data, size);
}

LONG VOsRegDeleteValue(HKEY key, const char *name)
{
    return RegDeleteValueA(key, name);
}

/* RegDeleteTreeA: with a NULL or empty path the key's subkeys and values
 * go but the key stays; otherwise the key goes too. */
LONG VOsRegDeleteTree(HKEY root, const char *path)
{
    return RegDeleteTreeA(root, path);
}

LONG VOsRegFlushKey(HKEY key)
{
    return RegFlushKey(key);
}

LONG VOsRegCloseKey(HKEY key)
{
    return RegCloseKey(key);
}
