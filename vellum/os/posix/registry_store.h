/*
 * registry_store.h (posix) -- one hive in memory, and its text file form.
 *
 * A hive is a flat list of keys, each named by its whole path below the
 * hive's root ("" is the root itself, "Software\Farcall" a key two levels
 * down), each with its values.  Names keep the spelling they were stored
 * with and compare case-insensitively in the ANSI code page (1252).  Data is
 * held as the bytes an ANSI caller sees: strings in code page 1252.
 *
 * The file form is the registry-export text format.  RegStoreFormat writes
 * the REGEDIT4 form (code page 1252, CR LF); RegStoreParse reads that form
 * and the version 5 form (UTF-16LE with a byte-order mark), whose strings
 * and whose hex(1), hex(2) and hex(7) bytes are UTF-16LE and are turned into
 * code page 1252 (a character that page lacks becomes '?').
 *
 * What the reader accepts, and what makes a file unreadable
 * (RegStoreParse returns ERROR_BADDB, and the caller must leave the file
 * alone):
 *   - An empty file is an empty hive.  Otherwise the first line must be
 *     "REGEDIT4" or "Windows Registry Editor Version 5.00" (trailing blanks
 *     allowed); anything else there, a UTF-8 byte-order mark or UTF-16
 *     without one included, makes the file unreadable.  So does a NUL
 *     character anywhere, and a UTF-16 file of odd length.
 *   - Line ends are CR LF, LF or CR.  Blank lines and lines starting with
 *     ';' or '#' are skipped, and so are lines starting with anything but
 *     '[', '"' or '@' (blanks before the first character do not count):
 *     those carry no data and are not written back.
 *   - A line starting with '[' must end with ']' and name this hive's root
 *     spelled out (HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, any case), alone
 *     or followed by '\' and a path of non-empty names.  "[-...]" deletes
 *     that key and its subkeys.  Keys named in the file bring their parent
 *     keys into being.
 *   - A line starting with '"' or '@' is a value of the last key line, and
 *     must parse whole: a name ("..." or @), '=', and one of "text",
 *     dword:x (1 to 8 hex digits), hex:bytes, hex(t):bytes (t in hex) or -
 *     (deletes the value).  Blanks may stand around '=' and the bytes;
 *     bytes are 1 or 2 hex digits separated by commas, a trailing comma is
 *     allowed, and a line ending in ",\" continues on the next line.  The
 *     escapes \\ \" \n \r are the only ones.  A value line before any key
 *     line, or after a key deletion, is an error, and so is any deviation
 *     from this grammar (an unknown escape, "DWORD:", an unterminated
 *     string, a continuation at the end of the file...).
 * The writer produces only what the reader takes back unchanged.
 */
#ifndef VELLUM_OS_POSIX_REGISTRY_STORE_H
#define VELLUM_OS_POSIX_REGISTRY_STORE_H

#include <stddef.h>

#include "vellum/os/types.h"

struct REGSTOREVALUE {
    char *name;  /* "" for the key's default value */
    DWORD type;
    BYTE *data;  /* NULL when size is 0 */
    DWORD size;
};

struct REGSTOREKEY {
    char *path;  /* below the root, '\' between names; "" for the root */
    REGSTOREVALUE *values;
    DWORD count;
    DWORD capacity;
};

struct REGSTORE {
    REGSTOREKEY *keys;  /* a key's parents stand before it */
    DWORD count;
    DWORD capacity;
};

/* Frees everything the store holds and leaves it empty. */
void RegStoreFree(REGSTORE *store);

/* Case-insensitive comparison of two names or paths (code page 1252). */
int RegStoreCompareNames(const char *a, const char *b);

/* The key with this path, or NULL. */
REGSTOREKEY *RegStoreFindKey(const REGSTORE *store, const char *path);

/* Finds the key or adds it with any missing parents.  *created tells
 * whether anything was added.  ERROR_SUCCESS or ERROR_NOT_ENOUGH_MEMORY. */
LONG RegStoreAddKey(REGSTORE *store, const char *path, REGSTOREKEY **key,
                    BOOL *created);

/* Removes every key below the key with this path, and the key itself, or
 * with keepKey only its values (always so for the root, "").  Returns
 * whether anything was removed. */
BOOL RegStoreDeleteTree(REGSTORE *store, const char *path, BOOL keepKey);

/* The value with this name ("" for the default value), or NULL. */
REGSTOREVALUE *RegStoreFindValue(const REGSTOREKEY *key, const char *name);

/* Sets or replaces a value.  ERROR_SUCCESS or ERROR_NOT_ENOUGH_MEMORY. */
LONG RegStoreSetValue(REGSTOREKEY *key, const char *name, DWORD type,
                      const void *data, DWORD size);

/* Removes a value; FALSE when there was none. */
BOOL RegStoreDeleteValue(REGSTOREKEY *key, const char *name);

/*
 * Reads a hive file's bytes into an empty store.  `root` is the hive's root
 * name (HKEY_CURRENT_USER).  ERROR_SUCCESS, ERROR_BADDB (the store is then
 * emptied) or ERROR_NOT_ENOUGH_MEMORY.
 */
LONG RegStoreParse(const BYTE *text, size_t size, const char *root,
                   REGSTORE *store);

/*
 * Writes the store as a REGEDIT4 file into a buffer allocated with malloc
 * (the caller frees it).  ERROR_SUCCESS or ERROR_NOT_ENOUGH_MEMORY.
 */
LONG RegStoreFormat(const REGSTORE *store, const char *root, BYTE **text,
                    size_t *size);

#endif /* VELLUM_OS_POSIX_REGISTRY_STORE_H */
