/*
 * internal.h -- the archive module's records and the functions its source
 * files share.  Not for callers outside vellum/file/ (tools that inspect
 * archives excepted).
 */
#ifndef VELLUM_FILE_INTERNAL_H
#define VELLUM_FILE_INTERNAL_H

#include "vellum/common/list.h"
#include "vellum/file/file.h"
#include "vellum/file/format.h"
#include "vellum/os/sync.h"

#define VFILE_TAG "VFile"           /* tag of the module's buffers */
#define VFILE_WINDOW_SIZE 4096      /* header search window */
#define VFILE_READ_AHEAD_SIZE 4096  /* a file's read-ahead buffer */

/* A hash table entry, deciphered. */
typedef struct HASHENTRY {
    DWORD checkA;
    DWORD checkB;
    WORD locale;
    BYTE platform;
    BYTE reserved;
    DWORD block;
} HASHENTRY;

typedef struct FILEREC FILEREC;

/* One open archive. */
typedef struct ARCHIVEREC {
    VLISTLINK link;            /* place in the list of open archives */
    char fileName[MAX_PATH];   /* the resolved path of the archive's file */
    HANDLE file;               /* the archive's file, open for reading */
    DWORD async;               /* nonzero: files are read on the worker */
    LONG priority;
    FILEREC *cacheOwner;       /* the file whose sector the sector cache holds */
    DWORD cachePosition;       /* that sector's position in the file */
    DWORD sectorSize;
    BYTE *sectorCache;         /* one sector */
    DWORD cacheFill;           /* valid bytes in the sector cache */
    DWORD cacheStale;          /* a file was freed while the worker used the cache */
    DWORD archiveOffset;       /* file position of the header */
    BYTE *header;              /* copy of the header's 32 bytes */
    BLOCKENTRY *blockTable;
    HASHENTRY *hashTable;
    DWORD positionCache;       /* the file pointer after the last read */
    LONG refCount;             /* the handle, plus one per live file record */
    DWORD hashCount;           /* entries of the hash table */
    DWORD blockCount;          /* entries of the block table */
    unsigned long long fileSize; /* size of the archive's file when opened */
} ARCHIVEREC;

/* CRC states of a file. */
#define VFILE_CRC_OFF 1
#define VFILE_CRC_ACCUMULATING 2
#define VFILE_CRC_COMPLETE 4

/* One open file: a disk file or an archived file. */
struct FILEREC {
    VLISTLINK link;            /* place in the list of open files */
    char name[MAX_PATH];       /* the name as given to VFileOpenFile */
    HANDLE plainHandle;        /* a disk file's handle; invalid for archived files */
    ARCHIVEREC *archive;       /* an archived file's archive */
    BLOCKENTRY *entry;         /* an archived file's block entry */
    DWORD key;                 /* the file key */
    DWORD position;            /* where the next sequential read begins */
    DWORD sectorCount;
    DWORD *sectorTable;        /* sector offsets (compressed files) */
    DWORD sectorTableLoaded;
    BYTE *readAhead;           /* archived files only */
    DWORD readAheadConsumed;
    DWORD readAheadFill;
    LONG refCount;             /* the handle, plus one per worker request */
    DWORD crc;                 /* running CRC */
    DWORD crcCheck;            /* nonzero when the entry's CRC is not 0 */
    DWORD crcState;            /* VFILE_CRC_* */
    DWORD crcPosition;         /* bytes that have entered the running CRC */
    DWORD quietCorrupt;        /* nonzero: corrupt data fails the read (tools) */
    DWORD corrupt;             /* corrupt data was met (with quietCorrupt) */
};

/* Module state (archive.cpp, fileio.cpp, cipher.cpp, sector.cpp). */
extern VLIST g_vfileArchives;  /* by priority, highest first */
extern VLIST g_vfileFiles;     /* newest first */
extern DWORD *g_vfileCipherTable;
extern BYTE *g_vfileExplodeWork;

/* The archive lock: one re-entrant lock over every list, record and table
 * of the module and the cipher table's creation. */
void VFileLock(void);
void VFileUnlock(void);

/* The running program's directory with a trailing '\'. */
const char *VFileModuleDirectory(void);

/* True when path names an existing file that is not a directory. */
BOOL VFileIsPlainFile(const char *path);

/* A name that stands for itself: it begins with '\' or holds ":\" or "\\"
 * (rooted, with a drive, or a network path). */
BOOL VFileIsAnchoredPath(const char *path);

/* The full path of the module directory joined with `name`, bounded. */
void VFileModulePath(const char *name, char *out);

/* Reference counting; both are called under the lock. */
void VFileReleaseArchive(ARCHIVEREC *archive);
void VFileReleaseFile(FILEREC *file);

/* Frees an archive record's blocks, closes its file, unlinks and frees it. */
void VFileDestroyArchive(ARCHIVEREC *archive);
/* Undoes a file record (handle, cache, tables, its archive reference),
 * unlinks and frees it. */
void VFileDestroyFile(FILEREC *file);

/*
 * Opens the record of the archived file `entry` of `archive` under `name`
 * (the name gives the key).  Under the lock.  Used by VFileOpenFile and by
 * tools that read a particular locale's entry.  NULL with
 * VELLUM_ERROR_NOT_ARCHIVE when the entry's data cannot lie in the file: a
 * stored entry must fit, a compressed one's sector offset table (read and
 * checked here) must fit, rise, and end within the file, and no sector that
 * expands to bytes may be stored in none; NULL with ERROR_HANDLE_EOF when
 * that table cannot be read whole.
 */
HVFILE VFileOpenEntry(ARCHIVEREC *archive, BLOCKENTRY *entry, const char *name);

/* The entry of `name` in one archive with the locale and platform rules,
 * or NULL. */
BLOCKENTRY *VFileFindInArchive(ARCHIVEREC *archive, const char *name);

/* Copies the CRCs and file times of the archive's "(attributes)" into its
 * block entries when that file is there and exactly as long as its flags
 * say; otherwise changes nothing.  Takes the lock through its calls. */
void VFileLoadAttributes(ARCHIVEREC *archive);

/* Sector reader; all under the lock. */
/* Up to `length` expanded bytes of an archived file from `position` into
 * dest, keeping the running CRC; returns the bytes delivered, fewer at the
 * file's end or where the archive's file runs short. */
DWORD VFileReadRange(FILEREC *file, DWORD position, void *dest, DWORD length);
/* Brings the sector at `sectorPosition` into the archive's sector cache
 * (unless it is there); returns its valid bytes. */
DWORD VFileLoadSector(FILEREC *file, DWORD sectorPosition);
/* Reads, deciphers and expands the sectors holding `length` bytes from
 * `position` (a sector boundary, else 87 and 0) into dest; returns the
 * expanded bytes delivered.  Corrupt compressed sectors go to
 * VFileReportCorrupt. */
DWORD VFileReadSectors(FILEREC *file, DWORD position, void *dest, DWORD length);
/* Reads, deciphers and checks a compressed file's sector offset table,
 * through the archive's handle and position cache. */
BOOL VFileLoadSectorTable(FILEREC *file);
/* The same through another handle of the archive's file and its own
 * position cache. */
BOOL VFileLoadSectorTableFrom(FILEREC *file, HANDLE source, DWORD *positionCache);
/* Expands one imploded sector; returns the bytes it produced. */
DWORD VFileExplodeSector(void *dest, DWORD capacity, const void *source, DWORD sourceLength);
/* Corrupt data met in `file`: the critical-error display naming `name`, or,
 * for a file opened quietly, its corrupt mark. */
void VFileReportCorrupt(FILEREC *file, const char *name);

/* Gives the CRC verdict for a file whose CRC state is complete. */
void VFileCrcVerdict(FILEREC *file);
/* FALSE, with VELLUM_ERROR_FILE_CORRUPT, when a quiet file met corrupt data. */
BOOL VFileQuietlySound(FILEREC *file);
/* Closes the running CRC once it has taken in the whole file. */
void VFileFinishCrc(FILEREC *file);

/* The explode lock (sector.cpp). */
void VFileExplodeLock(void);
void VFileExplodeUnlock(void);

/* --- The read worker (worker.cpp) ------------------------------------ */

#define VFILE_PIECE_SIZE 131072          /* reads go to the worker in pieces of this size */
#define VFILE_DEADLINE_UNWAITED 0x7FFFFFFF /* deadline delay of every piece, in ms */
#define VFILE_URGENT_DELAY 1000          /* a waited-for piece counts this delay */
#define VFILE_BEHIND_PENALTY 0x8000000   /* score added to a piece behind the last one */
#define VFILE_IDLE_WAIT 250              /* the worker's wait for its wake event */

typedef struct AUDIOSTREAM AUDIOSTREAM;

/* One piece of a read, queued for the worker. */
typedef struct REQUEST {
    VLISTLINK link;          /* place in the request queue */
    HANDLE event;            /* set when the piece is done, or NULL */
    FILEREC *file;           /* read from; the request holds a reference */
    DWORD position;          /* the piece's position in the file */
    DWORD sortPosition;      /* archived: position / 2 + data position; disk: position */
    DWORD deadline;          /* tick count */
    DWORD waitedFor;         /* the caller waits for the read */
    BYTE *dest;              /* where the bytes go */
    BYTE *base;              /* the whole read's destination, the same in all its pieces */
    void *soundBuffer;       /* audio streams' fields: empty in every request made here */
    DWORD soundOffset;
    AUDIOSTREAM *stream;
    DWORD length;
    DWORD releaseWhenDone;   /* the worker frees it; otherwise the waiting caller does */
    DWORD result;            /* bytes read, set by the worker */
    VFILECOMPLETION *completion;
    DWORD *delivered;        /* a waited-for read's running count, or NULL */
} REQUEST;

/* Where the worker last read: the selection continues from there. */
typedef struct WORKERCURSOR {
    ARCHIVEREC *lastArchive; /* NULL at first and for disk files */
    DWORD lastSortPosition;
} WORKERCURSOR;

/* Starts the worker thread if none exists.  Under the lock. */
void VFileStartWorker(void);

/* Queues one request; NULL with 87 when it has neither a destination nor
 * a sound buffer.  Its delivered count is NULL. */
REQUEST *VFileQueueRequest(FILEREC *file, DWORD position, void *dest, void *base, void *soundBuffer,
                           DWORD soundOffset, AUDIOSTREAM *stream, DWORD length, DWORD deadlineDelay,
                           BOOL waitedFor, HANDLE event, BOOL releaseWhenDone, BOOL wake,
                           VFILECOMPLETION *completion);

/* Drops a request's references, unlinks it and frees it.  Under the lock. */
void VFileFreeRequest(REQUEST *request);

/*
 * The request the worker takes next from `queue` at tick `now`, or NULL.
 * Under the lock.
 */
REQUEST *VFileSelectRequest(const VLIST *queue, const WORKERCURSOR *cursor, DWORD now);

/*
 * Hands a read of `length` bytes at `position` into `dest` to the worker;
 * called by VFileReadFileEx with the lock held once.  With an overlapped,
 * queues it and returns 0 at once, the lock still held.  Without, releases
 * the lock while it waits, takes it again and returns the bytes read up
 * to the first piece that came short.
 */
DWORD VFileWorkerRead(FILEREC *file, DWORD position, void *dest, DWORD length, OVERLAPPED *overlapped,
                      VFILECOMPLETION *completion);

/* True while the worker performs a request of `archive`, whose sector cache
 * it is then using without the lock.  Under the lock. */
BOOL VFileWorkerUsesArchive(const ARCHIVEREC *archive);

/* Shutdown's worker steps: wait for an empty queue; then stop the worker
 * and free every request and audio stream left. */
void VFileDrainWorker(void);
void VFileStopWorker(void);

extern VLIST g_vfileRequests;     /* the request queue, in the order queued */
extern HANDLE g_vfileWorkerThread; /* NULL until started */
/* Worker threads started and not yet ended, one given up on at shutdown
 * included until it ends. */
extern volatile LONG g_vfileWorkersAlive;

/* The signature check's window: how much of the archive's file one view
 * maps while it is hashed (16 MiB; tests lower it, to a multiple of 64 KiB). */
extern DWORD g_vfileAuthWindow;

/* Test hook: called on the worker thread after each request is performed. */
extern void (*g_vfileWorkerPerformed)(const REQUEST *request);

#endif /* VELLUM_FILE_INTERNAL_H */
