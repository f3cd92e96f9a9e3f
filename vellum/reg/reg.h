/*
 * reg.h -- registry values below the maker's two base keys.
 *
 * Reads look in the current user's hive first and fall back to the
 * machine's; writes go to the user's hive unless VREG_FLAG_MACHINE.  Every
 * failure returns FALSE with a Win32 code as the last error (87 for bad
 * arguments, the registry's own code otherwise).  Nothing is logged here.
 */
#ifndef VELLUM_REG_REG_H
#define VELLUM_REG_REG_H

#include "vellum/os/types.h"

#define VREG_FLAG_USER_ONLY 0x01  /* reads do not fall back to the machine */
#define VREG_FLAG_FARCALL 0x02    /* base key "Software\Farcall\" */
#define VREG_FLAG_MACHINE 0x04    /* reads skip the user; writes go to the machine */
#define VREG_FLAG_FLUSH 0x08      /* a write is flushed before the key is closed */
#define VREG_FLAG_ABSOLUTE 0x10   /* no base key: the key is the whole path */
#define VREG_FLAG_MULTI_SZ 0x80   /* VRegSaveData stores a multi-string */

#define VREG_BASE_KEY "Software\\Korvane Entertainment\\"
#define VREG_FARCALL_BASE_KEY "Software\\Farcall\\"

/*
 * Common to the five calls: `key` is the key's path below the base key that
 * `flags` choose (or the whole path with VREG_FLAG_ABSOLUTE) and `value` the
 * value's name; neither may be NULL or empty.  A path of 260 characters or
 * more, the base key counted, is refused with 87 rather than cut.  Each call opens and closes the
 * key itself, keeps no state and may run on any thread.
 */

/*
 * Reads the value as text into `buffer` of `size` bytes: a string value as
 * it is, a number value (REG_DWORD) as decimal digits, any other type as
 * its bytes; the text is always terminated within `size`.  TRUE when read.
 * FALSE with 87 (a name NULL or empty, buffer NULL, size 0, the path too
 * long), with the registry's code from the last hive tried (2 for a missing
 * key or value, 234 when the value does not fit `size`), or with 1011 when
 * the flags skip both hives; the buffer may then hold part of the value.
 */
BOOL VRegLoadString(const char *key, const char *value, DWORD flags,
                    char *buffer, DWORD size);

/*
 * Reads the value as a number into *result: a number value as it is, a
 * string value of up to 255 characters converted with automatic base (0x
 * hexadecimal, a leading 0 octal, else decimal, up to the first character
 * that does not fit; 0 when none does).  A value of any other type leaves
 * *result as it was and gives TRUE.  FALSE with 87 (a name NULL or empty,
 * result NULL, the path too long), the registry's code as for
 * VRegLoadString (234 for a longer string), 1011 when the flags skip both
 * hives, or 13 (ERROR_INVALID_DATA) for a number value shorter than four
 * bytes; *result is not changed then.
 */
BOOL VRegLoadDword(const char *key, const char *value, DWORD flags,
                   DWORD *result);

/*
 * Writes `size` bytes of `data` as binary data, or as a multi-string with
 * VREG_FLAG_MULTI_SZ, creating the key when needed, in the user's hive (the
 * machine's with VREG_FLAG_MACHINE), flushed first with VREG_FLAG_FLUSH.
 * NULL data stands for an empty string: its NUL, or nothing when size is
 * 0.  FALSE with 87 (a name NULL or empty, the path too long) or the
 * registry's code from creating the key, setting the value, flushing or
 * closing it.
 */
BOOL VRegSaveData(const char *key, const char *value, DWORD flags,
                  const void *data, DWORD size);

/* Writes `text` with its NUL as a string value, as VRegSaveData writes;
 * FALSE with 87 also when text is NULL. */
BOOL VRegSaveString(const char *key, const char *value, DWORD flags,
                    const char *text);

/* Writes `number` as a number value (REG_DWORD), as VRegSaveData writes. */
BOOL VRegSaveDword(const char *key, const char *value, DWORD flags,
                   DWORD number);

#endif /* VELLUM_REG_REG_H */
