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
};

/* Module state (archive.cpp, fileio.cpp, cipher.cpp, sector.cpp). */
extern VLIST g_vfileArchives;  /* by priority, highest first */
extern VLIST g_vfileFiles;     /* newest first */
extern DWORD *g_vfileCipherTable;
extern BYTE *g_vfileExplodeWork;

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
 * tools that read a particular locale's entry.
 */
HVFILE VFileOpenEntry(ARCHIVEREC *archive, BLOCKENTRY *entry, const char *name);

/* The entry of `name` in one archive with the locale and platform rules,
 * or NULL. */
BLOCKENTRY *VFileFindInArchive(ARCHIVEREC *archive, const char *name);

void VFileLoadAttributes(ARCHIVEREC *archive);

/* Sector reader. */
DWORD VFileReadRange(FILEREC *file, DWORD position, void *dest, DWORD length);
DWORD VFileLoadSector(FILEREC *file, DWORD sectorPosition);
DWORD VFileReadSectors(FILEREC *file, DWORD position, void *dest, DWORD length);
void VFileExplodeSector(void *dest, DWORD capacity, const void *source, DWORD sourceLength);

/* Gives the CRC verdict for a file whose CRC state is complete. */
void VFileCrcVerdict(FILEREC *file);

/* The explode lock (sector.cpp). */
void VFileExplodeLock(void);
void VFileExplodeUnlock(void);

#endif /* VELLUM_FILE_INTERNAL_H */
