/*
 * fileio.cpp -- the file interface: opening disk and archived files, reads
 * through the read-ahead buffer (handed to the read worker for
 * asynchronous archives and overlapped disk reads), sizes, closing,
 * whole-file loads, the CRC verdict and the "(attributes)" file.
 */
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/error.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/str/str.h"

#ifndef FILE_FLAG_SEQUENTIAL_SCAN
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#endif

// Other readers may have the same file open at once. This serves disk files and also raw opens,
// which get a second handle on the archive's own file.
static HANDLE OpenForReading(const char *path)
{
    return VOsCreateFile(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

/* The disk file that open flags 0x1 and 0x2 stand for, or FALSE. */
static BOOL FindDiskFile(const char *name, DWORD flags, char *candidate)
{
    // The module directory is tried first, so with both flags set the last part of the name wins:
    // for "data\a.txt" the candidates are "a.txt" and then "data\a.txt", both under the module
    // directory. Only a backslash separates parts here. The candidate buffer has meaning only when
    // the result is TRUE.
    if (flags & VFILE_OPEN_MODULE_DIR) {
        const char *slash = VStrChrR(name, '\\');
        VFileModulePath(slash != NULL ? slash + 1 : name, candidate);
        if (VFileIsPlainFile(candidate))
            return TRUE;
    }
    if (flags & VFILE_OPEN_DISK) {
        if (VFileIsAnchoredPath(name))
            VStrCopy(candidate, name, MAX_PATH);
        else
            VFileModulePath(name, candidate);
        if (VFileIsPlainFile(candidate))
            return TRUE;
    }
    return FALSE;
}

/* Whether the entry's data can lie in the archive's file, judged before
 * anything is allocated from its sizes. */
static BOOL EntryFits(const ARCHIVEREC *archive, const BLOCKENTRY *entry, DWORD sectorCount)
{
    if (entry->fileSize == 0)
        return TRUE;
    unsigned long long needed = VFILE_COMPRESSION_BYTE(entry->flags) != 0
                                    ? 4ull * ((unsigned long long)sectorCount + 1)
                                    : (unsigned long long)entry->fileSize;
    return (unsigned long long)entry->position + needed <= archive->fileSize;
}

/* A loaded sector offset table whose end lies within the file and whose
 * every sector holds stored bytes for the bytes it expands to. */
static BOOL SectorTableFits(const FILEREC *file)
{
    const DWORD *table = file->sectorTable;
    if ((unsigned long long)file->entry->position + table[file->sectorCount] > file->archive->fileSize)
        return FALSE;
    for (DWORD i = 0; i < file->sectorCount; i++)
        if (table[i + 1] == table[i])
            return FALSE;
    return TRUE;
}

HVFILE VFileOpenEntry(ARCHIVEREC *archive, BLOCKENTRY *entry, const char *name)
{
    DWORD sectorSize = archive->sectorSize;
    DWORD sectorCount = entry->fileSize / sectorSize + (entry->fileSize % sectorSize != 0);
    if (!EntryFits(archive, entry, sectorCount)) {
        VErrSetLastError(VELLUM_ERROR_NOT_ARCHIVE);
        return NULL;
    }
    BOOL compressed = VFILE_COMPRESSION_BYTE(entry->flags) != 0;
    DWORD *table = NULL;
    if (compressed)
        table = (DWORD *)VMemAlloc((sectorCount + 1) * sizeof(DWORD), VFILE_TAG, __LINE__, 0);

    FILEREC *file = (FILEREC *)VMemAlloc(sizeof(FILEREC), "FILEREC", -2, VMEM_ZERO);
    VListInsertHead(&g_vfileFiles, file);
    VStrCopy(file->name, name, sizeof(file->name));
    file->plainHandle = INVALID_HANDLE_VALUE;
    file->archive = archive;
    file->entry = entry;
    file->key = VFileComputeKey(name, entry, archive->archiveOffset);
    file->sectorCount = sectorCount;
    file->sectorTable = table;
    file->readAhead = (BYTE *)VMemAlloc(VFILE_READ_AHEAD_SIZE, VFILE_TAG, __LINE__, 0);
    file->refCount = 1;
    file->crcState = VFILE_CRC_OFF;
    file->crcCheck = entry->crc != 0;
    archive->refCount++;
    /* The sector table is read here, once: an entry whose sectors cannot
     * lie in the file is refused before any read sizes a block by it. */
    if (compressed && entry->fileSize != 0) {
        /* A table that did not arrive whole is the shortfall a read would
         * report (38); one that does not rise, or does not fit, is a
         * damaged archive. */
        BOOL loaded;
        if (archive->async) {
            /* The worker reads this archive's file through its handle and
             * position cache without the lock, at any moment: the table is
             * read through a handle of its own. */
            HANDLE own = OpenForReading(archive->fileName);
            DWORD ownPosition = ~entry->position;
            loaded = own != INVALID_HANDLE_VALUE && VFileLoadSectorTableFrom(file, own, &ownPosition);
            if (own != INVALID_HANDLE_VALUE) {
                DWORD error = VOsGetLastError();
                VOsCloseHandle(own);
                VOsSetLastError(error);
            }
        } else {
            loaded = VFileLoadSectorTable(file);
        }
        if (!loaded || !SectorTableFits(file)) {
            DWORD error = loaded ? (DWORD)VELLUM_ERROR_NOT_ARCHIVE : VOsGetLastError();
            VFileDestroyFile(file);
            VErrSetLastError(error);
            return NULL;
        }
    }
    return file;
}

BOOL VFileOpenFile(HVARCHIVE archive, const char *name, DWORD flags, HVFILE *handle)
{
    if (handle != NULL)
        *handle = NULL;
    if (handle == NULL || name == NULL || name[0] == 0) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    VFileLock();
    VFileBuildCipherTable();

    char candidate[MAX_PATH];
    if ((flags & (VFILE_OPEN_DISK | VFILE_OPEN_MODULE_DIR)) && FindDiskFile(name, flags, candidate)) {
        HANDLE plain = OpenForReading(candidate);
        if (plain != INVALID_HANDLE_VALUE) {
            if (flags & VFILE_OPEN_RAW) {
                *handle = (HVFILE)plain;
            } else {
                FILEREC *file = (FILEREC *)VMemAlloc(sizeof(FILEREC), "FILEREC", -2, VMEM_ZERO);
                VListInsertHead(&g_vfileFiles, file);
                VStrCopy(file->name, name, sizeof(file->name));
                file->plainHandle = plain;
                file->refCount = 1;
                file->crcState = VFILE_CRC_OFF;
                *handle = file;
            }
            VFileUnlock();
            return TRUE;
        }
    }

    HVARCHIVE owner = NULL;
    BLOCKENTRY *entry = VFileFindEntry(archive, name, flags, &owner);
    if (entry == NULL) {
        VFileUnlock();
        return FALSE;
    }

    BOOL result = TRUE;
    if (flags & VFILE_OPEN_RAW) {
        HANDLE raw = OpenForReading(owner->fileName);
        if (raw != INVALID_HANDLE_VALUE) {
            LONG high = 0;
            VOsSetFilePointer(raw, (LONG)entry->position, &high, FILE_BEGIN);
            *handle = (HVFILE)raw;
        } else {
            *handle = (HVFILE)INVALID_HANDLE_VALUE;
            VErrSetLastError(ERROR_FILE_NOT_FOUND);
            result = FALSE;
        }
    } else {
        *handle = VFileOpenEntry(owner, entry, name);
        result = *handle != NULL;
    }
    VFileUnlock();
    return result;
}

void VFileCrcVerdict(FILEREC *file)
{
    if (!file->crcCheck || file->crcState != VFILE_CRC_COMPLETE || file->crc == file->entry->crc)
        return;
    if (file->quietCorrupt) {
        file->corrupt = 1;
        return;
    }
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    VErrShowError(VELLUM_ERROR_FILE_CORRUPT, file->name, VERR_LINE_FILE, NULL, FALSE, 1);
#endif
}

BOOL VFileQuietlySound(FILEREC *file)
{
    if (!file->corrupt)
        return TRUE;
    VErrSetLastError(VELLUM_ERROR_FILE_CORRUPT);
    return FALSE;
}

void VFileFinishCrc(FILEREC *file)
{
    if (file->crcCheck && file->crcState == VFILE_CRC_ACCUMULATING &&
        file->crcPosition == file->entry->fileSize) {
        VCrc32(NULL, 0, &file->crc, VCRC_FINISH);
        file->crcState = VFILE_CRC_COMPLETE;
    }
}

/* A read of no bytes: only the overlapped's event is set. */
static BOOL CompleteEmptyRead(OVERLAPPED *overlapped)
{
    if (overlapped != NULL && overlapped->hEvent != NULL)
        VOsSetEvent(overlapped->hEvent);
    return TRUE;
}

/* A disk file: at a position through the worker, else at the file pointer.
 * The record's file position is not used for disk files. */
static BOOL ReadDiskFile(FILEREC *file, void *buffer, DWORD length, DWORD *done, OVERLAPPED *overlapped,
                         VFILECOMPLETION *completion)
{
    if (overlapped != NULL) {
        VFileWorkerRead(file, overlapped->Offset, buffer, length, overlapped, completion);
        return TRUE;
    }
    DWORD cache = 0, got = 0;
    VOsSetLastError(ERROR_SUCCESS);
    BOOL result = VFileReadAt(0xFFFFFFFFu, &cache, file->plainHandle, buffer, length, &got, file->name);
    if (done != NULL)
        *done = got;
    /* A read that succeeded but came short is the end of the file. */
    if (!result && VOsGetLastError() == ERROR_SUCCESS)
        VErrSetLastError(ERROR_HANDLE_EOF);
    return result;
}

/* An archived file's read as it goes: what is still wanted, where it goes
 * in the caller's buffer and what has been handed over. */
typedef struct FILEREAD {
    FILEREC *file;
    BYTE *out;
    DWORD wanted;
    DWORD count;
    DWORD *done;
    OVERLAPPED *overlapped;
    VFILECOMPLETION *completion;
} FILEREAD;

/* Hands over what the read-ahead buffer still holds, up to what is wanted. */
static void TakeFromReadAhead(FILEREAD *read)
{
    FILEREC *file = read->file;
    DWORD k = file->readAheadFill - file->readAheadConsumed;
    if (k > read->wanted)
        k = read->wanted;
    VMemCopy(read->out, file->readAhead + file->readAheadConsumed, k);
    read->out += k;
    file->position += k;
    file->readAheadConsumed += k;
    read->wanted -= k;
    read->count = k;
    if (read->done != NULL)
        *read->done = read->count;
}

/*
 * A small sequential read fetches the rest of the current sector (at most
 * the read-ahead buffer's size) into the read-ahead buffer; any other read
 * goes straight into the caller's buffer.  *amount receives what to ask
 * for; TRUE when the read goes into the read-ahead buffer.
 */
static BOOL ReadsIntoReadAhead(const FILEREAD *read, DWORD *amount)
{
    *amount = read->wanted;
    if (read->overlapped != NULL)
        return FALSE;
    const FILEREC *file = read->file;
    DWORD rest = file->archive->sectorSize - file->position % file->archive->sectorSize;
    if (rest > VFILE_READ_AHEAD_SIZE)
        rest = VFILE_READ_AHEAD_SIZE;
    if (read->wanted >= rest)
        return FALSE;
    *amount = rest;
    return TRUE;
}

/* Reads `amount` bytes at `position` into `dest` through the sector reader,
 * closing the running CRC once it holds the whole file. */
static DWORD ReadThroughSectors(FILEREAD *read, DWORD position, BYTE *dest, DWORD amount)
{
    DWORD got = VFileReadRange(read->file, position, dest, amount);
    VFileFinishCrc(read->file);
    if (read->overlapped != NULL && read->overlapped->hEvent != NULL)
        VOsSetEvent(read->overlapped->hEvent);
    return got;
}

/* The end of a read that got all it wanted: the CRC verdict, and for a
 * file opened quietly whether its data was sound. */
static BOOL FinishRead(FILEREC *file)
{
    VFileCrcVerdict(file);
    return VFileQuietlySound(file);
}

/* An archived file: the read-ahead buffer first, then one read from the
 * sector reader or the worker for the rest. */
static BOOL ReadArchivedFile(FILEREAD *read)
{
    FILEREC *file = read->file;
    if (read->overlapped == NULL && file->readAheadConsumed < file->readAheadFill) {
        TakeFromReadAhead(read);
        if (read->wanted == 0)
            return FinishRead(file);
    }

    DWORD amount;
    BOOL intoReadAhead = ReadsIntoReadAhead(read, &amount);
    BYTE *dest = intoReadAhead ? file->readAhead : read->out;
    DWORD position = read->overlapped != NULL ? read->overlapped->Offset : file->position;

    DWORD got;
    if (file->archive->async) {
        got = VFileWorkerRead(file, position, dest, amount, read->overlapped, read->completion);
        /* With an overlapped the worker finishes the read on its own. */
        if (read->overlapped != NULL)
            return TRUE;
    } else {
        got = ReadThroughSectors(read, position, dest, amount);
    }

    DWORD k = got < read->wanted ? got : read->wanted;
    if (intoReadAhead) {
        VMemCopy(read->out, file->readAhead, k);
        file->readAheadConsumed = k;
        file->readAheadFill = got;
    }
    if (read->overlapped == NULL)
        file->position += k;
    read->count += k;
    if (read->done != NULL)
        *read->done = read->count;
    if (k < read->wanted) {
        /* What arrived is handed over and counted all the same. */
        VErrSetLastError(ERROR_HANDLE_EOF);
        VFileQuietlySound(file);
        return FALSE;
    }
    return FinishRead(file);
}

BOOL VFileReadFileEx(HVFILE file, void *buffer, DWORD length, DWORD *done, OVERLAPPED *overlapped,
                     void *completion)
{
    if (done != NULL)
        *done = 0;
    if (buffer == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VFileLock();
    BOOL result;
    if (length == 0) {
        result = CompleteEmptyRead(overlapped);
    } else if (file->archive == NULL) {
        result = ReadDiskFile(file, buffer, length, done, overlapped, (VFILECOMPLETION *)completion);
    } else {
        FILEREAD read = {file, (BYTE *)buffer, length, 0, done, overlapped, (VFILECOMPLETION *)completion};
        result = ReadArchivedFile(&read);
    }
    VFileUnlock();
    return result;
}

BOOL VFileReadFile(HVFILE file, void *buffer, DWORD length, DWORD *done, OVERLAPPED *overlapped)
{
    return VFileReadFileEx(file, buffer, length, done, overlapped, NULL);
}

// An archived file's size fits in 32 bits, so its high half stays 0; for a disk file the platform
// call receives the pointer.
DWORD VFileGetFileSize(HVFILE file, DWORD *high)
{
    if (high != NULL)
        *high = 0;
    VFileLock();
    DWORD size = file->archive == NULL ? VOsGetFileSize(file->plainHandle, high) : file->entry->fileSize;
    VFileUnlock();
    return size;
}

void VFileDestroyFile(FILEREC *file)
{
    if (file->plainHandle != INVALID_HANDLE_VALUE && file->plainHandle != NULL)
        VOsCloseHandle(file->plainHandle);
    ARCHIVEREC *archive = file->archive;
    if (archive != NULL && VFileWorkerUsesArchive(archive)) {
        archive->cacheStale = 1; /* the worker empties it when it lets go */
    } else if (archive != NULL) {
        archive->cacheOwner = NULL;
        archive->cacheFill = 0;
    }
    if (file->sectorTable != NULL)
        VMemFree(file->sectorTable, VFILE_TAG, __LINE__, 0);
    if (file->readAhead != NULL)
        VMemFree(file->readAhead, VFILE_TAG, __LINE__, 0);
    VListUnlink(&file->link);
    VMemFree(file, "FILEREC", -2, 0);
    if (archive != NULL)
        VFileReleaseArchive(archive);
}

void VFileReleaseFile(FILEREC *file)
{
    if (--file->refCount <= 0)
        VFileDestroyFile(file);
}

BOOL VFileCloseFile(HVFILE file)
{
    VFileLock();
    if (file != NULL) {
        // The record leaves the open-file list at once, even if another reference keeps it alive
        // for a while.
        VListUnlink(&file->link);
        VFileReleaseFile(file);
    }
    VFileUnlock();
    return TRUE;
}

BOOL VFileLoadFile(HVARCHIVE archive, const char *name, void **buffer, DWORD *size, DWORD extra,
                   DWORD flags, OVERLAPPED *overlapped)
{
    if (buffer != NULL)
        *buffer = NULL;
    if (size != NULL)
        *size = 0;
    if (buffer == NULL || name == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HVFILE file = NULL;
    if (!VFileOpenFile(archive, name, flags & ~VFILE_OPEN_RAW, &file))
        return FALSE;

    DWORD sizeHigh = 0;
    DWORD fileSize = VFileGetFileSize(file, &sizeHigh);
    /* A disk file of 4 GiB or more, or a size near 4 GiB plus the extra
     * bytes, would wrap to a small block and load as a part of the file. */
    if (sizeHigh != 0 || fileSize + extra < fileSize) {
        VFileCloseFile(file);
        VErrSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BYTE *block = (BYTE *)VMemAlloc(fileSize + extra != 0 ? fileSize + extra : 1, VFILE_TAG, __LINE__, 0);
    if (VFileReadFile(file, block, fileSize, NULL, overlapped)) {
        VMemZero(block + fileSize, extra);
        *buffer = block;
        if (size != NULL)
            *size = fileSize;
    } else {
        DWORD error = VOsGetLastError();
        VMemFree(block, VFILE_TAG, __LINE__, 0);
        VErrSetLastError(error);
    }
    VFileCloseFile(file);
    return *buffer != NULL;
}

// Copies CRCs and file times into the block table. If the file is absent, unreadable or of the
// wrong size, the entries stay as they are.
void VFileLoadAttributes(ARCHIVEREC *archive)
{
    HVFILE file = NULL;
    if (!VFileOpenFile(archive, VFILE_ATTRIBUTES_NAME, 0, &file))
        return;
    DWORD size = VFileGetFileSize(file, NULL);
    /* Larger than both arrays it cannot be valid; a damaged size must not
     * make the open allocate without bound. */
    if ((unsigned long long)size > VFILE_ATTR_HEADER_SIZE + 12ull * archive->blockCount) {
        VFileCloseFile(file);
        return;
    }
    BYTE *data = (BYTE *)VMemAlloc(size != 0 ? size : 1, VFILE_TAG, __LINE__, 0);
    if (VFileReadFile(file, data, size, NULL, NULL) && size >= VFILE_ATTR_HEADER_SIZE) {
        DWORD attributeFlags = VFileGet32(data + 4);
        unsigned long long expected = VFILE_ATTR_HEADER_SIZE;
        if (attributeFlags & VFILE_ATTR_HAS_CRC)
            expected += 4ull * archive->blockCount;
        if (attributeFlags & VFILE_ATTR_HAS_TIME)
            expected += 8ull * archive->blockCount;
        // The size must match the flags exactly: for 100 blocks, 408 bytes with CRCs only, 808
        // with times only and 1208 with both. This keeps the loops below inside the data.
        if (size == expected) {
            const BYTE *p = data + VFILE_ATTR_HEADER_SIZE;
            VFileLock();
            // The CRC array comes first and p runs on from it, so the order of the two loops
            // matters: with 100 blocks and both flags, the times start at byte 408.
            if (attributeFlags & VFILE_ATTR_HAS_CRC)
                for (DWORD i = 0; i < archive->blockCount; i++, p += 4)
                    archive->blockTable[i].crc = VFileGet32(p);
            if (attributeFlags & VFILE_ATTR_HAS_TIME)
                for (DWORD i = 0; i < archive->blockCount; i++, p += 8) {
                    archive->blockTable[i].timeLow = VFileGet32(p);
                    archive->blockTable[i].timeHigh = VFileGet32(p + 4);
                }
            VFileUnlock();
        }
    }
    VMemFree(data, VFILE_TAG, __LINE__, 0);
    VFileCloseFile(file);
}
