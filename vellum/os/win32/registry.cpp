/*
 * registry.cpp (win32) -- the registry calls of the platform layer, one
 * Win32 call each but the tree delete.  The Win32 functions already return
 * their error code, so the results are passed through unchanged.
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

/* Deletes every subkey of an open key, depth first.  The first subkey is
 * taken each time, as deleting one moves the others up. */
static LONG DeleteSubkeys(HKEY key)
{
    char name[512]; /* a key name is at most 255 characters */
    for (;;) {
        DWORD length = sizeof name;
        LONG rc = RegEnumKeyExA(key, 0, name, &length, NULL, NULL, NULL, NULL);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        HKEY child;
        rc = RegOpenKeyExA(key, name, 0, KEY_READ, &child);
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = DeleteSubkeys(child);
        RegCloseKey(child);
        if (rc == ERROR_SUCCESS)
            rc = RegDeleteKeyA(key, name);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
}

/* What RegDeleteTreeA does; that call is missing before Vista, which the
 * program still runs on.  A NULL or empty path deletes the key's subkeys
 * and values but not the key itself. */
LONG VOsRegDeleteTree(HKEY root, const char *path)
{
    HKEY key;
    LONG rc = RegOpenKeyExA(root, path, 0, KEY_READ | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = DeleteSubkeys(key);
    if (rc == ERROR_SUCCESS && (!path || !*path)) {
        char name[16384]; /* the longest value name, 16383 characters */
        for (;;) {
            DWORD length = sizeof name;
            rc = RegEnumValueA(key, 0, name, &length, NULL, NULL, NULL, NULL);
            if (rc == ERROR_NO_MORE_ITEMS) {
                rc = ERROR_SUCCESS;
                break;
            }
            if (rc == ERROR_SUCCESS)
                rc = RegDeleteValueA(key, name);
            if (rc != ERROR_SUCCESS)
                break;
        }
    }
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS && path && *path)
        rc = RegDeleteKeyA(root, path);
    return rc;
}

LONG VOsRegFlushKey(HKEY key)
{
    return RegFlushKey(key);
}

LONG VOsRegCloseKey(HKEY key)
{
    return RegCloseKey(key);
}
