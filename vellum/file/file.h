/*
 * file.h -- the archive module (VFile): opening VLA archives, finding names
 * in them, and reading archived files and disk files through one file
 * interface.
 *
 * The module only reads archives; tools/vla writes them, and
 * docs/vla-format.md describes the format.  Every operation runs under the
 * module's one lock (the archive lock), reads from disk included.  Handles
 * designate their records directly and are never validated: a closed
 * handle must not be used again.
 */
#ifndef VELLUM_FILE_FILE_H
#define VELLUM_FILE_FILE_H

#include "vellum/os/types.h"

typedef struct ARCHIVEREC *HVARCHIVE;
typedef struct FILEREC *HVFILE;

/* An archived file's block entry as the module holds it. */
typedef struct BLOCKENTRY {
    DWORD position;   /* data position in the archive's file; 0 stays 0 */
    DWORD storedSize; /* bytes the data occupies in the archive */
    DWORD fileSize;   /* bytes of the expanded file */
    DWORD flags;      /* VFILE_FLAG_* (format.h) */
    DWORD timeLow;    /* file time from "(attributes)", else 0 */
    DWORD timeHigh;
    DWORD crc;        /* CRC-32 from "(attributes)"; 0: not checked */
} BLOCKENTRY;

/* VFileOpenArchive flags. */
#define VFILE_ARCHIVE_ASYNC 0x2     /* read this archive's files on the worker */

/* VFileOpenFile flags. */
#define VFILE_OPEN_DISK 0x1         /* look on the disk first, relative to the module directory */
#define VFILE_OPEN_MODULE_DIR 0x2   /* look in the module directory under the name's last part */
#define VFILE_OPEN_RAW 0x4          /* hand out a platform handle instead of an HVFILE */

/* Read-error modes (VFileSetReadErrorMode). */
#define VFILE_READ_ERROR_FAIL 0     /* a failed read yields fewer bytes */
#define VFILE_READ_ERROR_CALLBACK 1 /* ask the callback whether to retry */
#define VFILE_READ_ERROR_DISPLAY 2  /* the critical-error display, then retry */

/* Retries under VFILE_READ_ERROR_DISPLAY before a read gives up. */
#define VFILE_READ_DISPLAY_RETRIES 3

/* Called on a failed read in mode 1: retry when it returns TRUE. */
typedef BOOL (*VFILEREADERRORPROC)(const char *fileName, DWORD errorCode, DWORD attempt);

/* VCrc32 flags. */
#define VCRC_START 0x1   /* start from all ones */
#define VCRC_RUN 0x2     /* run the bytes through */
#define VCRC_FINISH 0x4  /* invert the result */

/*
 * A caller's completion record for VFileReadFileEx: the caller's own record
 * begins with one of these.  For a read that goes through the read worker,
 * the routine (when not NULL) is called on the worker thread once the read
 * is done, with the read's buffer, the bytes in it and the record.
 */
typedef struct VFILECOMPLETION VFILECOMPLETION;
typedef void (*VFILECOMPLETIONPROC)(void *buffer, DWORD count, VFILECOMPLETION *completion);
struct VFILECOMPLETION {
    VFILECOMPLETIONPROC routine;
};

/* --- Format operations ------------------------------------------------ */

/* Builds the cipher table on first call; later calls do nothing.  Callers
 * hold the archive lock. */
void VFileBuildCipherTable(void);

/* Hash of kind 0..3 of a name (NULL allowed).  The table must exist. */
DWORD VFileHashName(const char *name, DWORD kind);

/* Deciphers length / 4 whole words in place. */
void VFileDecipher(void *buffer, DWORD length, DWORD key);

/* The file key of `name` for `entry` in an archive at `archiveOffset`. */
DWORD VFileComputeKey(const char *name, const BLOCKENTRY *entry, DWORD archiveOffset);

/* --- Archives ------------------------------------------------------------ */

BOOL VFileOpenArchive(const char *path, LONG priority, DWORD flags, HVARCHIVE *archive);
BOOL VFileCloseArchive(HVARCHIVE archive);

/*
 * The block entry of `name` in `archive`, or in the open archives by
 * priority when archive is NULL.  NULL with 2 (not found) or 1006 (no
 * exists flag; or a raw handle asked for a compressed or enciphered file).
 * *found (optional) receives the archive on success.
 */
BLOCKENTRY *VFileFindEntry(HVARCHIVE archive, const char *name, DWORD openFlags,
                           HVARCHIVE *found);

BOOL VFileSetReadErrorMode(DWORD mode, VFILEREADERRORPROC callback);

/*
 * Reads length bytes at position (0xFFFFFFFF: where the file pointer
 * stands), seeking only when the position differs from *positionCache.
 * TRUE when all length bytes arrived; *done gets the count either way.
 */
BOOL VFileReadAt(DWORD position, DWORD *positionCache, HANDLE file, void *buffer,
                 DWORD length, DWORD *done, const char *fileName);

/* --- Files --------------------------------------------------------------- */

/* With VFILE_OPEN_RAW, *file receives a platform HANDLE (cast) that the
 * caller closes with VOsCloseHandle. */
BOOL VFileOpenFile(HVARCHIVE archive, const char *name, DWORD flags, HVFILE *file);
BOOL VFileReadFileEx(HVFILE file, void *buffer, DWORD length, DWORD *done,
                     OVERLAPPED *overlapped, void *completion);
BOOL VFileReadFile(HVFILE file, void *buffer, DWORD length, DWORD *done,
                   OVERLAPPED *overlapped);
DWORD VFileGetFileSize(HVFILE file, DWORD *high);
BOOL VFileCloseFile(HVFILE file);

/* Loads a whole file into a block of size + extra bytes (the extra bytes
 * zero) that the caller frees with VMemFree. */
BOOL VFileLoadFile(HVARCHIVE archive, const char *name, void **buffer, DWORD *size,
                   DWORD extra, DWORD flags, OVERLAPPED *overlapped);

/* Lets the read worker finish what is queued and stops it; then frees
 * every file and archive still open, reporting each as a handle never
 * released, and the module's shared blocks.  Always TRUE. */
BOOL VFileShutdown(void);

/* The CRC-32 of IEEE 802.3 in steps (VCRC_*); the result is also stored
 * behind crc when given. */
DWORD VCrc32(const void *data, DWORD length, DWORD *crc, DWORD flags);

#endif /* VELLUM_FILE_FILE_H */
