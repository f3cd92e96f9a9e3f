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

BOOL VRegLoadString(const char *key, const char *value, DWORD flags,
                    char *buffer, DWORD size);
BOOL VRegLoadDword(const char *key, const char *value, DWORD flags,
                   DWORD *result);
BOOL VRegSaveData(const char *key, const char *value, DWORD flags,
                  const void *data, DWORD size);
BOOL VRegSaveString(const char *key, const char *value, DWORD flags,
                    const char *text);
BOOL VRegSaveDword(const char *key, const char *value, DWORD flags,
                   DWORD number);

#endif /* VELLUM_REG_REG_H */
