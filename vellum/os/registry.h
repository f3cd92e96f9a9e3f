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
 * overwritten: calls on its hive fail with ERROR_BADDB (1009), all but
 * VOsRegCloseKey, which always releases the key.
 */
#ifndef VELLUM_OS_REGISTRY_H
#define VELLUM_OS_REGISTRY_H

#include "vellum/os/types.h"

#ifndef _WIN32
/* A subkey path that starts with a backslash. */
#define ERROR_BAD_PATHNAME 161L
#endif

/*
 * On both faces:
 *   - `root` is HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE or a key opened by
 *     these calls; paths are backslash-separated names below it (runs of
 *     backslashes count as one, trailing ones as none, a leading one gives
 *     ERROR_BAD_PATHNAME); NULL or "" names the key itself.
 *   - String values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) that do not end
 *     in NUL are stored with one added.
 *   - Key and value names compare without case and keep the spelling they
 *     were first stored with.  A NULL or empty value name is the key's
 *     default value.
 *   - A key opened with KEY_READ may not change values, one opened with
 *     KEY_WRITE alone may not query them (ERROR_ACCESS_DENIED).  A key
 *     deleted while open gives ERROR_KEY_DELETED (1018) for its values.
 * On POSIX only: key names may not hold CR or LF (ERROR_INVALID_PARAMETER);
 * the file form cannot write them.  The rules of the file form are in
 * vellum/os/posix/registry_store.h.
 *
 * Where the POSIX store accepts what Windows refuses: Windows limits a key
 * name (one component of a path) to 255 characters and a value name to
 * 16 383; the POSIX store has no limit on either, so a 259-character key
 * name or a 20 000-character value name is stored there and refused by
 * Windows.  Callers that must run on both faces keep within the Windows
 * limits; the library's own keys and values do.
 *
 * A POSIX writer saves through a temporary file beside the hive (the hive
 * file's name, a dot and six letters or digits).  One left behind by a
 * writer that was killed during its save is removed by the next change to
 * that hive; nothing else in the directory is touched.
 */

/* RegOpenKeyExA: opens an existing key below a root key; a missing key
 * gives ERROR_FILE_NOT_FOUND (2).  Close the key with VOsRegCloseKey. */
LONG VOsRegOpenKey(HKEY root, const char *path, DWORD access, HKEY *key);

/* RegCreateKeyExA: opens the key, creating it and its parents as needed
 * (non-volatile, no class). */
LONG VOsRegCreateKey(HKEY root, const char *path, DWORD access, HKEY *key);

/* RegQueryValueExA: type and bytes of a value.  A buffer too small gives
 * ERROR_MORE_DATA (234) with the needed size in *size. `data` may be NULL
 * to ask for the size alone; `type` and `size` may be NULL when not
 * wanted.  A missing value gives ERROR_FILE_NOT_FOUND (2). */
LONG VOsRegQueryValue(HKEY key, const char *name, DWORD *type, void *data,
                      DWORD *size);

/* RegSetValueExA: stores `size` bytes as given (a string's NUL counts if
 * the caller counts it). */
LONG VOsRegSetValue(HKEY key, const char *name, DWORD type, const void *data,
                    DWORD size);

/* RegDeleteValueA. */
LONG VOsRegDeleteValue(HKEY key, const char *name);

/* Deletes a key with all its subkeys and values (RegDeleteTreeA on the key
 * `path` below `root`). */
LONG VOsRegDeleteTree(HKEY root, const char *path);

/* RegFlushKey.  On POSIX every change is on disk when its call returns. */
LONG VOsRegFlushKey(HKEY key);

/* RegCloseKey.  Closing a root constant does nothing. */
LONG VOsRegCloseKey(HKEY key);

#endif /* VELLUM_OS_REGISTRY_H */
