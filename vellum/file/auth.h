/*
 * auth.h -- the archive signature check.
 *
 * An archive may carry a signature in its file "(signature)": a key number
 * (4 bytes, little-endian), 4 bytes not read, then an RSA signature of the
 * MD5 digest of the archive, least significant byte first.  The digest runs
 * over the archive from its header to its recorded end with the signature
 * file's bytes counted as zeros.  The public keys are resources of the
 * running program (type 256), one per key number.
 */
#ifndef VELLUM_FILE_AUTH_H
#define VELLUM_FILE_AUTH_H

#include "vellum/file/file.h"

/* Results of VFileAuthenticateArchive.  1 to 4 are refusals; 4 is never
 * produced. */
#define VFILE_AUTH_UNCHECKED 0      /* the check could not be carried out */
#define VFILE_AUTH_NO_SIGNATURE 1   /* no "(signature)" file */
#define VFILE_AUTH_BAD_SIGNATURE 2  /* unusable signature file, or no match */
#define VFILE_AUTH_UNKNOWN_KEY 3    /* a key number the key table does not hold */
#define VFILE_AUTH_VERIFIED 5       /* verified with key number 0 */

#define VFILE_SIGNATURE_NAME "(signature)"
#define VFILE_SIGNATURE_HEADER_SIZE 8 /* key number and the unread word */
#define VFILE_KEY_RESOURCE_TYPE "#256"
#define VFILE_KEY_RESOURCE_NAME "KORVANEKEY"

/*
 * Checks the signature of the open archive `archive` against the program's
 * key resource.  *result (optional) is set to 0 on entry and to a
 * VFILE_AUTH_* code on return: VFILE_AUTH_NO_SIGNATURE before any platform
 * service is touched, VFILE_AUTH_UNCHECKED when the cryptographic service,
 * the file mapping, the key or the digest is not to be had.  TRUE only for
 * a verified signature; FALSE leaves 1244 (ERROR_NOT_AUTHENTICATED) as the
 * last error in every case.  Reads the archive's file through views of its
 * own and changes nothing of the archive.  Takes no lock; the archive must
 * stay open during the call.
 */
BOOL VFileAuthenticateArchive(HVARCHIVE archive, DWORD *result);

/* One row of a key table: row n serves key number n. */
typedef struct VFILEAUTHKEY {
    const char *resourceName; /* the key resource (type 256) of the running program */
    DWORD result;             /* the result when a signature verifies with this key */
    const void *blob;         /* when not NULL: the key's public-key blob itself, */
    DWORD blobSize;           /* used in place of the resource */
} VFILEAUTHKEY;

/*
 * VFileAuthenticateArchive with a key table of the caller's, `keyCount`
 * rows that the caller keeps: for tools that check an archive against a
 * key given to them, and for tests.  A key number not below keyCount gives
 * VFILE_AUTH_UNKNOWN_KEY; a verified signature gives its row's result.
 */
BOOL VFileAuthenticateArchiveWithKeys(HVARCHIVE archive, const VFILEAUTHKEY *keys,
                                      DWORD keyCount, DWORD *result);

#endif /* VELLUM_FILE_AUTH_H */
