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

/*
 * Builds the module's cipher table on the first call (a block of the
 * memory manager, freed by VFileShutdown); later calls do nothing.  Callers
 * hold the archive lock.  The three calls below need the table and read it
 * without a lock.  Sets no last error.
 */
void VFileBuildCipherTable(void);

/* The name hash of `kind` (VFILE_HASH_KIND_*, taken modulo 4) of `name`,
 * letters folded to upper case; NULL hashes as the empty name. */
DWORD VFileHashName(const char *name, DWORD kind);

/* Deciphers the first length / 4 little-endian words of `buffer` in place
 * with `key`; the 0 to 3 bytes behind them are left as they are. */
void VFileDecipher(void *buffer, DWORD length, DWORD key);

/* The file key of `name` (its part after the last ':' and then the last
 * '\') for `entry` in an archive whose header lies at `archiveOffset`,
 * adjusted when the entry's flags carry VFILE_FLAG_KEY_ADJUSTED. */
DWORD VFileComputeKey(const char *name, const BLOCKENTRY *entry, DWORD archiveOffset);

/* --- Archives ------------------------------------------------------------ */

/*
 * Opens the archive in the file `path`: the path as given when it names a
 * file or is anchored (begins with '\', holds ":\" or "\\"), else relative
 * to the running program's directory.  The header is the first at a
 * multiple of 512 bytes; its tables are read and deciphered, and
 * "(attributes)" gives the files' CRCs and times when it is sound.  The
 * archive is searched by name-only lookups before those of lower `priority`
 * (among equal priorities, the one opened last first).  `flags`:
 * VFILE_ARCHIVE_ASYNC (its files are read on the read worker, which it
 * starts); other bits have no effect.
 *
 * TRUE: *archive receives the handle, which the caller closes with
 * VFileCloseArchive.  FALSE: *archive is NULL and the last error is 87
 * (archive NULL, or path NULL or empty; *archive is then not touched), the
 * platform's code from opening the file, or VELLUM_ERROR_NOT_ARCHIVE (no
 * header before the file ends, a sector size beyond the format's, or a
 * table that does not lie whole within the file or cannot be read whole).
 */
BOOL VFileOpenArchive(const char *path, LONG priority, DWORD flags, HVARCHIVE *archive);

/*
 * Takes the archive out of the list of open archives at once and drops the
 * handle's reference: its record, file and tables are freed now, or when
 * its last open file is closed.  NULL does nothing.  Always TRUE; sets no
 * last error of its own.
 */
BOOL VFileCloseArchive(HVARCHIVE archive);

/*
 * The block entry of `name` in `archive`, or in the open archives by
 * priority when archive is NULL (nothing is found before the first archive
 * operation has built the cipher table).  Only locale 0 and platform 0
 * entries are found.  The entry belongs to its archive and stays valid
 * while the archive's record lives.  *found (optional) is set to NULL on
 * entry and to the archive on success.  NULL with last error 2 (not
 * found), or 1006 (found without the exists flag; or `openFlags` holds
 * VFILE_OPEN_RAW and the file is compressed or enciphered).
 */
BLOCKENTRY *VFileFindEntry(HVARCHIVE archive, const char *name, DWORD openFlags,
                           HVARCHIVE *found);

/*
 * Sets how VFileReadAt meets a failed read from then on, for every archive
 * and file (VFILE_READ_ERROR_*; any other mode acts as
 * VFILE_READ_ERROR_FAIL) and the callback of VFILE_READ_ERROR_CALLBACK, or
 * NULL.  Until set, the mode is VFILE_READ_ERROR_DISPLAY.  Takes no lock:
 * set it before any read.  Always TRUE.
 */
BOOL VFileSetReadErrorMode(DWORD mode, VFILEREADERRORPROC callback);

/*
 * Reads `length` bytes of the platform file `file` at `position`
 * (0xFFFFFFFF: where its file pointer stands).  A given position is
 * sought only when it differs from *positionCache, which then holds the
 * position behind the bytes read (0xFFFFFFFF after a failed seek).  *done
 * (optional) receives the bytes read.  TRUE when all `length` bytes
 * arrived.  FALSE for a short read, which sets no last error of its own;
 * or for a failed seek or read, handled by the read-error mode, with the
 * platform's code as the last error: at once in mode 0, once the callback
 * (or its absence) declines a retry in mode 1, or after the critical-error
 * display (naming `fileName`) has come back VFILE_READ_DISPLAY_RETRIES
 * times in mode 2.  Callers hold the archive lock (the read worker
 * excepted).
 */
BOOL VFileReadAt(DWORD position, DWORD *positionCache, HANDLE file, void *buffer,
                 DWORD length, DWORD *done, const char *fileName);

/* --- Files --------------------------------------------------------------- */

/*
 * Opens the file `name`.  With VFILE_OPEN_MODULE_DIR the running program's
 * directory is tried first under the name's last component; then, with
 * VFILE_OPEN_DISK, the name as given when anchored, else relative to that
 * directory.  A disk file found and opened is the file; otherwise the name
 * is looked up as VFileFindEntry does, in `archive` or, when NULL, in every
 * open archive.
 *
 * TRUE: *file receives the handle, closed with VFileCloseFile; an archived
 * file's handle holds its archive's record alive.  With VFILE_OPEN_RAW,
 * *file receives instead a platform HANDLE (cast) of the disk file, or of
 * the archive's file positioned at the file's first byte (only for files
 * stored neither compressed nor enciphered); the caller closes it with
 * VOsCloseHandle.
 *
 * FALSE: *file (set to NULL on entry when given) stays NULL (the platform's
 * invalid handle value for a raw archive file whose archive's file cannot
 * be opened again), and the last error is 87 (file NULL, or name NULL or
 * empty), 2 or 1006 as for VFileFindEntry, 2 for that raw reopen,
 * VELLUM_ERROR_NOT_ARCHIVE for an entry whose data cannot lie in the
 * archive's file (its sector offset table read and checked here), or 38
 * (ERROR_HANDLE_EOF) when that table cannot be read whole.
 */
BOOL VFileOpenFile(HVARCHIVE archive, const char *name, DWORD flags, HVFILE *file);

/*
 * Reads up to `length` bytes of `file` into `buffer`: from the file's
 * position, which moves past them, or, with an overlapped, at its Offset
 * (the file's position is neither used nor moved, and its hEvent, when not
 * NULL, is set once the bytes are there).  Small sequential reads are
 * served from the file's read-ahead buffer.  *done (optional) is set to 0
 * on entry and receives the bytes handed over.
 *
 * Reads of an asynchronous archive's files and overlapped reads of disk
 * files go through the read worker; the caller waits for it without an
 * overlapped, and with one gets TRUE at once, *done staying 0, while the
 * bytes arrive in `buffer` later.  `completion` (a VFILECOMPLETION *, or
 * NULL) goes to the worker with such a read and is called once its bytes
 * are there; every other read leaves it unused.
 *
 * TRUE when all `length` bytes were handed over (a length of 0 included).
 * FALSE with the last error 87 (buffer NULL; nothing else is done); 38
 * (ERROR_HANDLE_EOF) when fewer bytes were there, which were handed over
 * and counted all the same; or a disk file's read failure as VFileReadAt
 * leaves it.  Once a read from the start has taken in a whole archived
 * file, its CRC is checked against "(attributes)": a mismatch, like a
 * sector that does not expand, shows the critical-error display with
 * VELLUM_ERROR_FILE_CORRUPT, which ends the process (a file opened
 * quietly by a tool fails the read with that code instead).
 */
BOOL VFileReadFileEx(HVFILE file, void *buffer, DWORD length, DWORD *done,
                     OVERLAPPED *overlapped, void *completion);

/* VFileReadFileEx without a completion. */
BOOL VFileReadFile(HVFILE file, void *buffer, DWORD length, DWORD *done,
                   OVERLAPPED *overlapped);

/*
 * The file's size in bytes: an archived file's expanded size (*high, when
 * given, 0), or the platform's size of a disk file with its upper 32 bits
 * in *high (0xFFFFFFFF with the platform's code as the last error when
 * that fails).
 */
DWORD VFileGetFileSize(HVFILE file, DWORD *high);

/*
 * Takes the file out of the list of open files at once and drops the
 * handle's reference: the record is freed now, or when the read worker is
 * done with its last request of it, and so, when it was the last, is its
 * closed archive's record.  NULL does nothing.  Always TRUE; sets no last
 * error of its own.
 */
BOOL VFileCloseFile(HVFILE file);

/*
 * Loads the whole file `name`, opened as VFileOpenFile does with `archive`
 * and `flags` (VFILE_OPEN_RAW is ignored), into a new block of its size
 * plus `extra` bytes, the extra bytes zero: a text loaded with extra 1 is
 * terminated.  *buffer and *size (optional) are set to NULL and 0 on entry.
 *
 * TRUE: *buffer receives the block, which the caller frees with VMemFree,
 * and *size the file's size.  With an overlapped whose read goes through
 * the read worker, TRUE comes at once and the bytes arrive in the block
 * later (its hEvent is set when they are all there).  FALSE: no block, and
 * the last error is 87 (buffer or name NULL, or name empty), the reason
 * VFileOpenFile gives, ERROR_NOT_ENOUGH_MEMORY when the file (a disk file
 * of 4 GiB or more) or its size plus extra does not fit 32 bits, or the
 * reason VFileReadFile gives.
 */
BOOL VFileLoadFile(HVARCHIVE archive, const char *name, void **buffer, DWORD *size,
                   DWORD extra, DWORD flags, OVERLAPPED *overlapped);

/*
 * Lets the read worker finish what is queued and stops it; then frees
 * every file and archive still open, reporting each as a handle never
 * released (VErrReportHandleLeak), and the module's shared blocks.  Handles
 * still held are dangling afterwards; the next archive operation starts
 * afresh.  Always TRUE.
 */
BOOL VFileShutdown(void);

/*
 * One step, or several (VCRC_* combined), of the CRC-32 of IEEE 802.3 over
 * `length` bytes of `data`: VCRC_START begins from all ones instead of
 * *crc (0 when crc is NULL), VCRC_RUN takes the bytes in, VCRC_FINISH
 * inverts the result.  Returns the value, which is also stored in *crc when
 * given.  Any thread; no last error.
 */
DWORD VCrc32(const void *data, DWORD length, DWORD *crc, DWORD flags);

#endif /* VELLUM_FILE_FILE_H */
