/*
 * archive.cpp -- opening and closing archives, name lookup, the module
 * lock and directory, and VFileReadAt, the one road from the module to the
 * disk with its read-error policy.
 */
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/fullpath.h"
#include "vellum/os/module.h"
#include "vellum/str/str.h"

// VFileOpenArchive adds to this list under the archive lock through InsertByPriority, which keeps
// it in descending priority, so a walk from the head meets the strongest archive first.
VLIST g_vfileArchives = VLIST_INIT(g_vfileArchives, ARCHIVEREC, link);
VLIST g_vfileFiles = VLIST_INIT(g_vfileFiles, FILEREC, link);

static VOSLOCK s_archiveLock;

/* The archive lock exists from program start to program end. */
static struct ARCHIVELOCKLIFE {
    // The lists and the lock are defined above this object in the same file, so they are set up
    // before its constructor runs and still exist when its destructor clears the lists and then
    // deletes the lock.
    ARCHIVELOCKLIFE() { VOsLockInit(&s_archiveLock); }
    ~ARCHIVELOCKLIFE()
    {
        VListClear(&g_vfileFiles);
        VListClear(&g_vfileArchives);
        VOsLockDelete(&s_archiveLock);
    }
} s_archiveLockLife;

/* This system never changes the current locale and platform. */
static const WORD s_currentLocale = 0;
static const BYTE s_currentPlatform = 0;

// The mode and the callback are shared by every archive. Until VFileSetReadErrorMode changes them,
// a failing read is displayed and retried a limited number of times.
static DWORD s_readErrorMode = VFILE_READ_ERROR_DISPLAY;
static VFILEREADERRORPROC s_readErrorCallback = NULL;

// Empty means not yet determined. Once filled it ends with a backslash, so a name can be appended
// directly.
static char s_moduleDirectory[MAX_PATH];

void VFileLock(void)
{
    VOsLockEnter(&s_archiveLock);
}

void VFileUnlock(void)
{
    VOsLockLeave(&s_archiveLock);
}

// Works the directory out on the first call and returns the same static buffer from then on; the
// caller must not free it. The module path is cut at its last backslash and one is put back, so
// "C:\App\run.exe" becomes "C:\App\".
const char *VFileModuleDirectory(void)
{
    if (s_moduleDirectory[0] == 0) {
        char path[MAX_PATH];
        path[0] = 0;
        VOsGetModuleFileName(NULL, path, sizeof(path));
        // A path that fills the whole buffer may arrive without its NUL, and the string calls
        // below need one.
        path[MAX_PATH - 1] = 0;
        char *slash = VStrChrR(path, '\\');
        if (slash != NULL)
            *slash = 0;
        VStrAppend(path, "\\", sizeof(path));
        VStrCopy(s_moduleDirectory, path, sizeof(s_moduleDirectory));
    }
    return s_moduleDirectory;
}

BOOL VFileIsPlainFile(const char *path)
{
    DWORD attributes = VOsGetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// out must hold MAX_PATH characters. The name is joined to the module's directory and then
// normalised to a full path.
void VFileModulePath(const char *name, char *out)
{
    char joined[MAX_PATH];
    VStrCopy(joined, VFileModuleDirectory(), sizeof(joined));
    VStrAppend(joined, name, sizeof(joined));
    DWORD length = VOsGetFullPathName(joined, MAX_PATH, out);
    // A zero length is a failure and a length of MAX_PATH or more means the result did not fit; in
    // both cases the joined path is used as it is.
    if (length == 0 || length >= MAX_PATH)
        VStrCopy(out, joined, MAX_PATH);
}

// TRUE for a leading backslash, or for ":\" or a double backslash anywhere in the path.
// "C:\data\a" is anchored, while "data\a" and "C:a" are not. Reading p[1] is within bounds because
// p[0] is not the NUL.
BOOL VFileIsAnchoredPath(const char *path)
{
    if (path[0] == '\\')
        return TRUE;
    for (const char *p = path; p[0] != 0; p++)
        if ((p[0] == ':' && p[1] == '\\') || (p[0] == '\\' && p[1] == '\\'))
            return TRUE;
    return FALSE;
}

// A file that exists under the path as given wins over one in the module's directory. An anchored
// path is kept even when nothing is there, so the open then fails on the path the caller named.
static void ResolveArchivePath(const char *path, char *out)
{
    if (VFileIsPlainFile(path) || VFileIsAnchoredPath(path))
        VStrCopy(out, path, MAX_PATH);
    else
        VFileModulePath(path, out);
}

// Also takes a partly built record: VFileOpenArchive zeroes it at allocation, so whatever was not
// reached is still NULL and is skipped. The record may be in no list by now, either never inserted
// or already unlinked by VFileCloseArchive, so VListUnlink has to accept that.
void VFileDestroyArchive(ARCHIVEREC *archive)
{
    if (archive->file != INVALID_HANDLE_VALUE && archive->file != NULL)
        VOsCloseHandle(archive->file);
    if (archive->sectorCache != NULL)
        VMemFree(archive->sectorCache, VFILE_TAG, __LINE__, 0);
    if (archive->header != NULL)
        VMemFree(archive->header, VFILE_TAG, __LINE__, 0);
    if (archive->blockTable != NULL)
        VMemFree(archive->blockTable, VFILE_TAG, __LINE__, 0);
    if (archive->hashTable != NULL)
        VMemFree(archive->hashTable, VFILE_TAG, __LINE__, 0);
    VListUnlink(&archive->link);
    VMemFree(archive, "ARCHIVEREC", -2, 0);
}

// The count starts at 1 for the opener. The decrement is not atomic, so it relies on the lock that
// VFileCloseArchive holds around it, and the caller must not use the record afterwards unless it
// holds another reference.
void VFileReleaseArchive(ARCHIVEREC *archive)
{
    if (--archive->refCount <= 0)
        VFileDestroyArchive(archive);
}

/*
 * Looks for the header at 0, 512, 1024 ... through a 4096-byte window.
 * On a match the offset is stored and the header copied; FALSE when the
 * file ends first.
 */
static BOOL FindHeader(ARCHIVEREC *archive, BYTE *window, DWORD *offset)
{
    unsigned long long windowStart = 0;
    DWORD windowFill = 0;
    // The 64-bit counter can step past 0xFFFFFFFF and end the loop, where a DWORD would wrap to 0
    // and search forever. The limit also keeps every offset found within a DWORD.
    for (unsigned long long candidate = 0; candidate <= 0xFFFFFFFFull; candidate += VFILE_HEADER_ALIGN) {
        // The window starts with a fill of 0, so candidate 0 triggers the first read. After a full
        // read, offsets 0 to 3584 are tested from memory and 4096 triggers the next one.
        if (candidate >= windowStart + windowFill) {
            DWORD got = 0;
            VFileReadAt((DWORD)candidate, &archive->positionCache, archive->file, window,
                        VFILE_WINDOW_SIZE, &got, archive->fileName);
            // The result of VFileReadAt is ignored because it is FALSE for a short read near the
            // end of the file; the byte count tells whether a header can still be there.
            if (got < VFILE_HEADER_SIZE)
                return FALSE;
            windowStart = candidate;
            windowFill = got;
        }
        const BYTE *at = window + (candidate - windowStart);
        // The room left in the window is tested first, so the field reads and the copy stay within
        // the bytes just read.
        if (windowStart + windowFill - candidate >= VFILE_HEADER_SIZE &&
            VFileGet32(at + VFILE_HDR_MAGIC) == VFILE_MAGIC &&
            VFileGet32(at + VFILE_HDR_HEADER_SIZE) >= VFILE_HEADER_SIZE) {
            *offset = (DWORD)candidate;
            VMemCopy(archive->header, at, VFILE_HEADER_SIZE);
            return TRUE;
        }
    }
    return FALSE;
}

/*
 * A damaged header must not make the reader allocate or read beyond what
 * the file holds: both tables must lie inside the file, and the sector
 * size must stay within the format's range.
 */
static BOOL TablesFit(const ARCHIVEREC *archive, unsigned long long fileSize)
{
    const BYTE *h = archive->header;
    if (VFileGet16(h + VFILE_HDR_SECTOR_SHIFT) > VFILE_MAX_SECTOR_SHIFT)
        return FALSE;
    // The sums are 64 bits wide so that a large count cannot wrap: 0x10000000 block entries of 16
    // bytes make 0x100000000, which would be 0 in a DWORD. The 0xFFFFFFFF limit below keeps the
    // 32-bit file offsets and stored sizes in LoadTables exact.
    unsigned long long hashEnd = (unsigned long long)archive->archiveOffset +
                                 VFileGet32(h + VFILE_HDR_HASH_POS) +
                                 (unsigned long long)archive->hashCount * VFILE_HASH_ENTRY_SIZE;
    unsigned long long blockEnd = (unsigned long long)archive->archiveOffset +
                                  VFileGet32(h + VFILE_HDR_BLOCK_POS) +
                                  (unsigned long long)archive->blockCount * VFILE_BLOCK_ENTRY_SIZE;
    return hashEnd <= fileSize && blockEnd <= fileSize && hashEnd <= 0xFFFFFFFFull &&
           blockEnd <= 0xFFFFFFFFull;
}

/* Reads and deciphers both tables; FALSE when either does not arrive whole. */
static BOOL LoadTables(ARCHIVEREC *archive)
{
    const BYTE *h = archive->header;
    DWORD got = 0;

    DWORD hashBytes = archive->hashCount * VFILE_HASH_ENTRY_SIZE;
    archive->hashTable = (HASHENTRY *)VMemAlloc(hashBytes ? hashBytes : 1, VFILE_TAG, __LINE__, 0);
    VFileReadAt(archive->archiveOffset + VFileGet32(h + VFILE_HDR_HASH_POS), &archive->positionCache,
                archive->file, archive->hashTable, hashBytes, &got, archive->fileName);
    if (got != hashBytes)
        return FALSE;
    VFileDecipher(archive->hashTable, hashBytes,
                  VFileHashName(VFILE_HASH_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    BYTE *raw = (BYTE *)archive->hashTable;
    for (DWORD i = 0; i < archive->hashCount; i++, raw += VFILE_HASH_ENTRY_SIZE) {
        // The entry is gathered in a local because its destination overlaps the raw bytes being
        // read. Going forward works only while HASHENTRY is no larger than a stored entry.
        HASHENTRY entry;
        entry.checkA = VFileGet32(raw + VFILE_HASH_CHECK_A);
        entry.checkB = VFileGet32(raw + VFILE_HASH_CHECK_B);
        entry.locale = VFileGet16(raw + VFILE_HASH_LOCALE);
        entry.platform = raw[VFILE_HASH_PLATFORM];
        entry.reserved = raw[VFILE_HASH_PLATFORM + 1];
        entry.block = VFileGet32(raw + VFILE_HASH_BLOCK);
        archive->hashTable[i] = entry;
    }

    DWORD blockBytes = archive->blockCount * VFILE_BLOCK_ENTRY_SIZE;
    // The buffer is sized for the larger in-memory entries, while the file fills only the first
    // blockBytes of it.
    DWORD memoryBytes = archive->blockCount * (DWORD)sizeof(BLOCKENTRY);
    archive->blockTable = (BLOCKENTRY *)VMemAlloc(memoryBytes ? memoryBytes : 1, VFILE_TAG, __LINE__, 0);
    VFileReadAt(archive->archiveOffset + VFileGet32(h + VFILE_HDR_BLOCK_POS), &archive->positionCache,
                archive->file, archive->blockTable, blockBytes, &got, archive->fileName);
    if (got != blockBytes)
        return FALSE;
    VFileDecipher(archive->blockTable, blockBytes,
                  VFileHashName(VFILE_BLOCK_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    /* Spread the 16-byte entries into the larger in-memory entries, last
     * first, so that nothing is overwritten before it has been moved. */
    for (DWORD i = archive->blockCount; i-- > 0;) {
        const BYTE *stored = (const BYTE *)archive->blockTable + i * VFILE_BLOCK_ENTRY_SIZE;
        BLOCKENTRY entry;
        entry.position = VFileGet32(stored + VFILE_BLK_POSITION);
        entry.storedSize = VFileGet32(stored + VFILE_BLK_STORED_SIZE);
        entry.fileSize = VFileGet32(stored + VFILE_BLK_FILE_SIZE);
        entry.flags = VFileGet32(stored + VFILE_BLK_FLAGS);
        entry.timeLow = 0;
        entry.timeHigh = 0;
        entry.crc = 0;
        // Stored positions count from the start of the archive and become file positions here:
        // with the archive at 1024, position 32 becomes 1056. Zero stays zero.
        if (entry.position != 0)
            entry.position += archive->archiveOffset;
        archive->blockTable[i] = entry;
    }
    return TRUE;
}

// The new archive goes before the first one of equal or lower priority, so among equals the latest
// opened is searched first. Adding a 3 to 5, 3, 1 gives 5, new 3, old 3, 1.
static void InsertByPriority(ARCHIVEREC *archive)
{
    for (ARCHIVEREC *other = (ARCHIVEREC *)VListFirst(&g_vfileArchives); other != NULL;
         other = (ARCHIVEREC *)VListNext(&g_vfileArchives, other)) {
        if (other->priority <= archive->priority) {
            VListInsertBefore(&g_vfileArchives, archive, other);
            return;
        }
    }
    VListInsertTail(&g_vfileArchives, archive);
}

// Builds the record completely under the archive lock and links it only when its tables are
// loaded, so a search cannot meet a half-loaded archive. On failure *handle stays NULL, once the
// arguments have passed the check. On success the caller owns one reference, given back through
// VFileCloseArchive.
BOOL VFileOpenArchive(const char *path, LONG priority, DWORD flags, HVARCHIVE *handle)
{
    if (handle == NULL || path == NULL || path[0] == 0) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *handle = NULL;

    VFileLock();
    VFileBuildCipherTable();

    char resolved[MAX_PATH];
    ResolveArchivePath(path, resolved);
    HANDLE file = VOsCreateFile(resolved, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE) {
        VFileUnlock();
        return FALSE;
    }

    ARCHIVEREC *archive = (ARCHIVEREC *)VMemAlloc(sizeof(ARCHIVEREC), "ARCHIVEREC", -2, VMEM_ZERO);
    VStrCopy(archive->fileName, resolved, sizeof(archive->fileName));
    archive->file = file;
    archive->refCount = 1;
    archive->priority = priority;
    archive->async = (flags & VFILE_ARCHIVE_ASYNC) ? 1 : 0;
    archive->positionCache = 0xFFFFFFFFu; /* nothing read yet: the first read seeks */
    archive->header = (BYTE *)VMemAlloc(VFILE_HEADER_SIZE, VFILE_TAG, __LINE__, 0);
    BYTE *window = (BYTE *)VMemAlloc(VFILE_WINDOW_SIZE, VFILE_TAG, __LINE__, 0);

    BOOL usable = FindHeader(archive, window, &archive->archiveOffset);
    VMemFree(window, VFILE_TAG, __LINE__, 0);
    if (usable) {
        const BYTE *h = archive->header;
        archive->hashCount = VFileGet32(h + VFILE_HDR_HASH_COUNT);
        archive->blockCount = VFileGet32(h + VFILE_HDR_BLOCK_COUNT);
        DWORD high = 0;
        DWORD low = VOsGetFileSize(file, &high);
        archive->fileSize = ((unsigned long long)high << 32) | low;
        // The order matters: TablesFit checks the counts and positions against the file before
        // LoadTables allocates and reads by them.
        usable = TablesFit(archive, archive->fileSize) && LoadTables(archive);
        // This line also runs when TablesFit has refused the shift, and the mask keeps the shift
        // defined then. A shift of 3 gives sectors of 4096 bytes.
        archive->sectorSize = 512u << (VFileGet16(h + VFILE_HDR_SECTOR_SHIFT) & 31);
    }
    if (!usable) {
        VFileDestroyArchive(archive);
        // Set after the clean-up, since closing the file and freeing memory may change the last
        // error.
        VErrSetLastError(VELLUM_ERROR_NOT_ARCHIVE);
        VFileUnlock();
        return FALSE;
    }
    archive->sectorCache = (BYTE *)VMemAlloc(archive->sectorSize, VFILE_TAG, __LINE__, 0);

    InsertByPriority(archive);
    if (archive->async)
        VFileStartWorker();
    *handle = archive;
    VFileUnlock();

    // Runs after the lock is released, with the archive already listed; the open returns TRUE
    // whatever comes of it.
    VFileLoadAttributes(archive);
    return TRUE;
}

// Unlinking comes first, so searches through the list stop finding the archive even if other
// references keep the record alive. NULL is accepted and also gives TRUE.
BOOL VFileCloseArchive(HVARCHIVE archive)
{
    VFileLock();
    if (archive != NULL) {
        VListUnlink(&archive->link);
        VFileReleaseArchive(archive);
    }
    VFileUnlock();
    return TRUE;
}

// Probes the hash table linearly from the name's start slot and compares two check values, not the
// name itself. The result points into the archive's own block table, so it is valid only as long
// as the archive.
BLOCKENTRY *VFileFindInArchive(ARCHIVEREC *archive, const char *name)
{
    DWORD count = archive->hashCount;
    if (count == 0)
        return NULL;
    DWORD start, checkA, checkB;
    VFileHashNameLookup(name, &start, &checkA, &checkB);
    // Masking keeps the start below count and reaches every slot when count is a power of two:
    // with 16 slots, 0x1234 starts at slot 4.
    start &= count - 1;
    const HASHENTRY *candidate = NULL;
    DWORD index = start;
    do {
        const HASHENTRY *entry = &archive->hashTable[index];
        // An empty slot ends the probe chain; the name cannot lie beyond it.
        if (entry->block == VFILE_BLOCK_INDEX_EMPTY)
            break;
        // The range test comes first so that an entry pointing outside the block table can never
        // be returned.
        if (entry->block < archive->blockCount && entry->checkA == checkA && entry->checkB == checkB) {
            if (entry->locale == s_currentLocale && entry->platform == s_currentPlatform) {
                candidate = entry;
                break;
            }
            if ((entry->locale == 0 || entry->locale == s_currentLocale) &&
                (entry->platform == 0 || entry->platform == s_currentPlatform))
                candidate = entry;
        }
        // Wraps at the end of the table; coming back to start ends the search in a table with no
        // empty slot.
        index = (index + 1 == count) ? 0 : index + 1;
    } while (index != start);
    return candidate != NULL ? &archive->blockTable[candidate->block] : NULL;
}

// With a NULL archive the list is searched in priority order and the first hit decides: if its
// flags then rule it out, the call fails without trying weaker archives. *found is set only on
// success.
BLOCKENTRY *VFileFindEntry(HVARCHIVE archive, const char *name, DWORD openFlags, HVARCHIVE *found)
{
    if (found != NULL)
        *found = NULL;
    VFileLock();
    BLOCKENTRY *entry = NULL;
    ARCHIVEREC *owner = NULL;
    if (g_vfileCipherTable != NULL) {
        if (archive != NULL) {
            entry = VFileFindInArchive(archive, name);
            owner = archive;
        } else {
            for (owner = (ARCHIVEREC *)VListFirst(&g_vfileArchives); owner != NULL;
                 owner = (ARCHIVEREC *)VListNext(&g_vfileArchives, owner)) {
                entry = VFileFindInArchive(owner, name);
                if (entry != NULL)
                    break;
            }
        }
    }
    if (entry == NULL) {
        VErrSetLastError(ERROR_FILE_NOT_FOUND);
    } else if (!(entry->flags & VFILE_FLAG_EXISTS) ||
               ((openFlags & VFILE_OPEN_RAW) &&
                (entry->flags & (VFILE_FLAG_ENCIPHERED | VFILE_FLAG_COMPRESSION)))) {
        VErrSetLastError(ERROR_FILE_INVALID);
        entry = NULL;
    } else if (found != NULL) {
        *found = owner;
    }
    VFileUnlock();
    return entry;
}

// The callback matters only in callback mode, where a nonzero return asks for another try and a
// NULL callback fails the read at once. A mode that is neither callback nor display also fails at
// once.
BOOL VFileSetReadErrorMode(DWORD mode, VFILEREADERRORPROC callback)
{
    s_readErrorMode = mode;
    s_readErrorCallback = callback;
    return TRUE;
}

// Retries only reads that report an error. A read that merely comes up short returns FALSE at once
// with the count in *done: asking for 4096 bytes where 1000 remain gives 1000. Position 0xFFFFFFFF
// means reading on from the current file pointer, leaving the cache alone.
BOOL VFileReadAt(DWORD position, DWORD *positionCache, HANDLE file, void *buffer, DWORD length,
                 DWORD *done, const char *fileName)
{
    for (DWORD attempt = 0;; attempt++) {
        DWORD got = 0;
        BOOL ok = TRUE;
        // Sequential reads skip the seek: 4096 bytes read at 0 leave the cache at 4096, where the
        // next read starts. This holds only if whatever moves this handle's pointer keeps the same
        // cache up to date.
        if (position != 0xFFFFFFFFu && position != *positionCache) {
            /* A pointer that did not move would read other bytes than
             * asked for: a failed seek fails the read, with its own code,
             * and leaves the position unknown. */
            LONG high = 0;
            // Passing the high half makes the low half count as unsigned, so positions from
            // 0x80000000 up are not taken as negative moves.
            ok = VOsSetFilePointer(file, (LONG)position, &high, FILE_BEGIN) == position && high == 0;
            if (!ok)
                *positionCache = 0xFFFFFFFFu;
        }
        if (ok) {
            ok = VOsReadFile(file, buffer, length, &got);
            if (position != 0xFFFFFFFFu)
                *positionCache = position + got;
        }
        if (done != NULL)
            *done = got;
        if (ok)
            return got == length;

        // Saved at once, because the callback or the display may change the last error before it
        // is set again for the caller.
        DWORD error = VOsGetLastError();
        switch (s_readErrorMode) {
        case VFILE_READ_ERROR_CALLBACK:
            if (s_readErrorCallback == NULL || !s_readErrorCallback(fileName, error, attempt)) {
                VErrSetLastError(error);
                return FALSE;
            }
            break;
        case VFILE_READ_ERROR_DISPLAY:
            VErrShowError(error, fileName, VERR_LINE_FILE, NULL, FALSE, 1);
            /* The display can return at once (another one is running); a
             * read that keeps failing must end some time. */
            if (attempt + 1 >= VFILE_READ_DISPLAY_RETRIES) {
                VErrSetLastError(error);
                return FALSE;
            }
            break;
        default:
            VErrSetLastError(error);
            return FALSE;
        }
    }
}
