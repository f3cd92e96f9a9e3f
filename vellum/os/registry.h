/*
 * registry.h -- keys and values of the two hives the library uses.
 *
 * The calls mirror the Win32 registry functions and return their error
 * codes (ERROR_SUCCESS on success) instead of setting the last error.
 * On POSIX each hive is a file in the registry-export text format,
 * `HKEY_CURRENT_USER.reg` and `HKEY_LOCAL_MACHINE.reg`, in the directory
 * named by VELLUM_REGISTRY_DIR, else $XDG_CONFIG_HOME/vellum/registry, else
 * ~/.config/vellum/registry.  Every call reads the file under a lock; every
 * change replaces it atomically.  A file that cannot be parsed is never
 * overwritten: calls on its hive fail with ERROR_BADDB (1009).
 */
#ifndef VELLUM_OS_REGISTRY_H
#define VELLUM_OS_REGISTRY_H

#include "vellum/os/types.h"

/* RegOpenKeyExA: opens an existing key below a root key. */
LONG VOsRegOpenKey(HKEY root, const char *path, DWORD access, HKEY *key);

/* RegCreateKeyExA: opens the key, creating it and its parents as needed
 * (non-volatile, no class). */
LONG VOsRegCreateKey(HKEY root, const char *path, DWORD access, HKEY *key);

/* RegQueryValueExA: type and bytes of a value.  A buffer too small gives
 * ERROR_MORE_DATA (234) with the needed size in *size. `data` may be NULL
 * to ask for the size alone. */
LONG VOsRegQueryValue(HKEY key, const char *name, DWORD *type, void *data,
                      DWORD *size);

/* RegSetValueExA. */
LONG VOsRegSetValue(HKEY key, const char *name, DWORD type, const void *data,
                    DWORD size);

/* RegDeleteValueA. */
LONG VOsRegDeleteValue(HKEY key, const char *name);

/* Deletes a key with all its subkeys and values (RegDeleteTreeA on the key
 * `path` below `root`). */
LONG VOsRegDeleteTree(HKEY root, const char *path);

/* RegFlushKey. */
LONG VOsRegFlushKey(HKEY key);

/* RegCloseKey. */
LONG VOsRegCloseKey(HKEY key);

#endif /* VELLUM_OS_REGISTRY_H */
