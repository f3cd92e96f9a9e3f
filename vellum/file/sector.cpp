/*
 * sector.cpp -- the sector reader: expanded bytes of an archived file from
 * its sectors, through the archive's one-sector cache, with deciphering,
 * expanding and the running CRC; and the explode call with its shared work
 * area.
 */
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/str/str.h"

// Serves byte ranges of an archived file from its stored sectors. VFileReadRange cuts a range into
// a partial head, whole sectors and a partial tail; head and tail pass through the archive's
// sector cache, while whole sectors go straight to the caller's buffer. Both ways end in
// VFileReadSectors, which reads the stored bytes in one call, deciphers them sector by sector and
// then expands them. The running CRC is fed from the expanded bytes. The cache and the file
// position belong to the archive, not to the file, so two reads of one archive must not overlap.
BYTE *g_vfileExplodeWork = NULL;

// Guards the work area, which all archives share. The archive lock cannot do this, because the
// worker reads without holding it.
static VOSLOCK s_explodeLock;

// Ties the lock to static construction and destruction, so no static constructor that may run
// earlier can expand a sector.
static struct EXPLODELOCKLIFE {
    EXPLODELOCKLIFE() { VOsLockInit(&s_explodeLock); }
    ~EXPLODELOCKLIFE() { VOsLockDelete(&s_explodeLock); }
} s_explodeLockLife;

void VFileExplodeLock(void)
{
    VOsLockEnter(&s_explodeLock);
}

void VFileExplodeUnlock(void)
{
    VOsLockLeave(&s_explodeLock);
}

DWORD VFileExplodeSector(void *dest, DWORD capacity, const void *source, DWORD sourceLength)
{
    VFileExplodeLock();
    if (g_vfileExplodeWork == NULL)
        g_vfileExplodeWork = (BYTE *)VMemAlloc(VIMPLODE_EXPLODE_WORK_SIZE, VFILE_TAG, __LINE__, 0);
    CURSORREC cursor;
    cursor.dest = (BYTE *)dest;
    cursor.outputPos = 0;
    cursor.capacity = capacity;
    cursor.source = (const BYTE *)source;
    cursor.inputPos = 0;
    cursor.sourceLength = sourceLength;
    explode(VCompReadInput, VCompWriteOutput, (char *)g_vfileExplodeWork, &cursor);
    VFileExplodeUnlock();
    return cursor.outputPos < capacity ? cursor.outputPos : capacity;
}

BOOL VFileLoadSectorTable(FILEREC *file)
{
    ARCHIVEREC *archive = file->archive;
    return VFileLoadSectorTableFrom(file, archive->file, &archive->positionCache);
}

BOOL VFileLoadSectorTableFrom(FILEREC *file, HANDLE source, DWORD *positionCache)
{
    ARCHIVEREC *archive = file->archive;
    DWORD count = file->sectorCount + 1;
    DWORD bytes = count * 4;
    DWORD got = 0;
    VFileReadAt(file->entry->position, positionCache, source, file->sectorTable, bytes, &got,
                archive->fileName);
    if (got != bytes) {
        VErrSetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    if (file->entry->flags & VFILE_FLAG_ENCIPHERED)
        VFileDecipher(file->sectorTable, bytes, file->key - 1);
    for (DWORD i = 0; i < count; i++)
        file->sectorTable[i] = VFileGet32(&file->sectorTable[i]);
    for (DWORD i = 0; i + 1 < count; i++)
        if (file->sectorTable[i] > file->sectorTable[i + 1]) {
            VErrSetLastError(VELLUM_ERROR_NOT_ARCHIVE);
            return FALSE;
        }
    file->sectorTableLoaded = 1;
    return TRUE;
}

void VFileReportCorrupt(FILEREC *file, const char *name)
{
    if (file->quietCorrupt) {
        file->corrupt = 1;
        return;
    }
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    VErrShowError(VELLUM_ERROR_FILE_CORRUPT, name, VERR_LINE_FILE, NULL, FALSE, 1);
#else
    (void)name;
#endif
}

/* Where the stored bytes of the sectors from `first` on that hold `length`
 * expanded bytes lie, relative to the file's data position. */
static void StoredRange(const FILEREC *file, DWORD first, DWORD position, DWORD length, BOOL compressed,
                        DWORD *start, DWORD *stored)
{
    if (!compressed) {
        *start = position;
        *stored = length;
        return;
    }
    DWORD sectorSize = file->archive->sectorSize;
    DWORD last = (position + length) / sectorSize + ((position + length) % sectorSize != 0);
    if (last > file->sectorCount)
        last = file->sectorCount;
    *start = file->sectorTable[first];
    *stored = file->sectorTable[last] - *start;
}

/* The expanded bytes that `got` of the `stored` bytes asked for stand for:
 * all `length` when all arrived; else what arrived of a file kept as it
 * is, or the whole sectors that arrived of a compressed one. */
static DWORD DeliveredLength(const FILEREC *file, DWORD first, DWORD start, DWORD stored, DWORD got,
                             DWORD length, BOOL compressed)
{
    if (got >= stored)
        return length;
    if (!compressed)
        return got;
    const DWORD *table = file->sectorTable;
    DWORD whole = 0;
    for (DWORD i = first; i < file->sectorCount && table[i + 1] - start <= got; i++)
        whole++;
    return whole * file->archive->sectorSize;
}

/* Deciphers `sectors` stored sectors from `first` on in place, each with
 * its own key; `delivered` expanded bytes stand behind them. */
static void DecipherSectors(const FILEREC *file, BYTE *stored, DWORD first, DWORD sectors, DWORD delivered,
                            BOOL compressed)
{
    const DWORD *table = file->sectorTable;
    DWORD sectorSize = file->archive->sectorSize;
    DWORD lastSize = file->entry->fileSize % sectorSize;
    BYTE *at = stored;
    DWORD done = 0;
    for (DWORD i = first; i < first + sectors && i < file->sectorCount; i++) {
        DWORD size;
        if (compressed) {
            size = table[i + 1] - table[i];
        } else {
            size = delivered - done < sectorSize ? delivered - done : sectorSize;
            if (i + 1 == file->sectorCount && lastSize != 0 && lastSize < size)
                size = lastSize;
        }
        VFileDecipher(at, size & ~3u, file->key + i);
        at += size;
        done += size;
    }
}

/* Expands `sectors` compressed sectors from `first` on into `dest`. */
static void ExpandSectors(FILEREC *file, const BYTE *stored, BYTE *dest, DWORD first, DWORD sectors)
{
    const ARCHIVEREC *archive = file->archive;
    const DWORD *table = file->sectorTable;
    DWORD method = VFILE_COMPRESSION_BYTE(file->entry->flags);
    DWORD lastSize = file->entry->fileSize % archive->sectorSize;
    const BYTE *in = stored;
    BYTE *out = dest;
    for (DWORD i = first; i < first + sectors && i < file->sectorCount; i++) {
        DWORD inSize = table[i + 1] - table[i];
        DWORD outSize = (i + 1 == file->sectorCount && lastSize != 0) ? lastSize : archive->sectorSize;
        /* A sector that expands to fewer bytes than it stands for is
         * corrupt data, as a CRC mismatch is: its bytes are wrong even
         * where no "(attributes)" tells. */
        if (outSize <= inSize) {
            VMemCopy(out, in, outSize);
        } else if (method == 0x01) {
            if (VFileExplodeSector(out, outSize, in, inSize) < outSize)
                VFileReportCorrupt(file, archive->fileName);
        } else if (method == 0x02) {
            /* ADPCM does not give back the bytes that went in: no CRC. */
            if (file->crcCheck && file->crcState != VFILE_CRC_OFF && inSize != 0 &&
                (in[0] & (VCOMP_ADPCM_MONO | VCOMP_ADPCM_STEREO)))
                file->crcState = VFILE_CRC_OFF;
            DWORD produced = outSize;
            if (!VCompDecompress(out, &produced, in, inSize) || produced < outSize)
                VFileReportCorrupt(file, archive->fileName);
        }
        /* Another compression byte: the sector's part of the destination
         * stays as it was. */
        out += outSize;
        in += inSize;
    }
}

DWORD VFileReadSectors(FILEREC *file, DWORD position, void *dest, DWORD length)
{
    ARCHIVEREC *archive = file->archive;
    const BLOCKENTRY *entry = file->entry;
    DWORD sectorSize = archive->sectorSize;
    if (position % sectorSize != 0) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (length == 0)
        return 0;
    BOOL compressed = VFILE_COMPRESSION_BYTE(entry->flags) != 0;
    if (compressed && !file->sectorTableLoaded && !VFileLoadSectorTable(file))
        return 0;

    DWORD first = position / sectorSize;
    DWORD start, stored;
    StoredRange(file, first, position, length, compressed, &start, &stored);

    /* Never read (or allocate) more than the archive's file holds. */
    unsigned long long from = (unsigned long long)entry->position + start;
    unsigned long long available = archive->fileSize > from ? archive->fileSize - from : 0;
    DWORD toRead = stored < available ? stored : (DWORD)available;

    /* Compressed sectors arrive in a buffer of their own and are expanded
     * into dest; the others are read into dest as they are. */
    BYTE *buffer = compressed ? (BYTE *)VMemAlloc(toRead + 4, VFILE_TAG, __LINE__, 0) : (BYTE *)dest;
    DWORD got = 0;
    if (toRead != 0)
        VFileReadAt(entry->position + start, &archive->positionCache, archive->file, buffer, toRead, &got,
                    archive->fileName);

    DWORD result = DeliveredLength(file, first, start, stored, got, length, compressed);
    DWORD sectors = result / sectorSize + (result % sectorSize != 0);
    if (entry->flags & VFILE_FLAG_ENCIPHERED)
        DecipherSectors(file, buffer, first, sectors, result, compressed);
    if (compressed) {
        ExpandSectors(file, buffer, (BYTE *)dest, first, sectors);
        VMemFree(buffer, VFILE_TAG, __LINE__, 0);
    }
    return result;
}

DWORD VFileLoadSector(FILEREC *file, DWORD sectorPosition)
{
    ARCHIVEREC *archive = file->archive;
    if (archive->cacheOwner == file && archive->cachePosition == sectorPosition)
        return archive->cacheFill;
    DWORD amount = archive->sectorSize;
    if (VFILE_COMPRESSION_BYTE(file->entry->flags) == 0 &&
        (unsigned long long)sectorPosition + archive->sectorSize > file->entry->fileSize)
        amount = file->entry->fileSize - sectorPosition;
    archive->cacheOwner = file;
    archive->cachePosition = sectorPosition;
    archive->cacheFill = VFileReadSectors(file, sectorPosition, archive->sectorCache, amount);
    return archive->cacheFill;
}

/* Bytes read at a time while a CRC is taken: small enough to stay in the
 * second-level cache between the read and the CRC. */
#define VFILE_CRC_PIECE (256u * 1024u)

/* The CRC bookkeeping around one piece of a range read. */
static void CrcBefore(FILEREC *file, DWORD position)
{
    // The CRC needs every byte once and in order. After bytes 0 to 4095, a read at 8192 switches
    // it off, and only a read from position 0 starts it again.
    if (file->crcCheck && file->crcState != VFILE_CRC_OFF && file->crcPosition != position)
        file->crcState = VFILE_CRC_OFF;
}

static void CrcAfter(FILEREC *file, const void *data, DWORD count)
{
    // The state is tested again because VFileReadSectors may have switched the CRC off since
    // CrcBefore.
    if (file->crcCheck && file->crcState == VFILE_CRC_ACCUMULATING) {
        VCrc32(data, count, &file->crc, VCRC_RUN);
        file->crcPosition += count;
    }
}

DWORD VFileReadRange(FILEREC *file, DWORD position, void *dest, DWORD length)
{
    DWORD fileSize = file->entry->fileSize;
    if (position >= fileSize)
        return 0;
    DWORD n = length < fileSize - position ? length : fileSize - position;
    DWORD sectorSize = file->archive->sectorSize;
    BYTE *out = (BYTE *)dest;

    if (file->crcCheck && position == 0) {
        VCrc32(NULL, 0, &file->crc, VCRC_START);
        file->crcPosition = 0;
        file->crcState = VFILE_CRC_ACCUMULATING;
    }

    DWORD head = 0;
    if (position % sectorSize != 0) {
        CrcBefore(file, position);
        DWORD valid = VFileLoadSector(file, position - position % sectorSize);
        DWORD offset = position % sectorSize;
        head = sectorSize - offset < n ? sectorSize - offset : n;
        /* Copy only what the cache holds; a short sector delivers less. */
        DWORD delivered = valid > offset ? (valid - offset < head ? valid - offset : head) : 0;
        VMemCopy(out, file->archive->sectorCache + offset, delivered);
        CrcAfter(file, out, delivered);
        out += head;
        position += head;
        n -= head;
        if (valid < sectorSize || n == 0)
            return delivered;
    }

    DWORD body = 0;
    DWORD whole = n - n % sectorSize;
    if (whole != 0) {
        /* While a CRC is taken, the sectors come in pieces that still sit in
         * the cache when the CRC runs over them; without one, in one read. */
        DWORD piece = whole;
        if (file->crcCheck && file->crcState == VFILE_CRC_ACCUMULATING && sectorSize < VFILE_CRC_PIECE)
            piece = VFILE_CRC_PIECE - VFILE_CRC_PIECE % sectorSize;
        while (body < whole) {
            DWORD want = whole - body < piece ? whole - body : piece;
            CrcBefore(file, position);
            DWORD got = VFileReadSectors(file, position, out, want);
            CrcAfter(file, out, got < want ? got : want);
            body += got < want ? got : want;
            if (got != want)
                return head + body;
            out += want;
            position += want;
        }
        n -= whole;
        if (n == 0)
            return head + body;
    }

    CrcBefore(file, position);
    DWORD valid = VFileLoadSector(file, position);
    DWORD tail = n < valid ? n : valid;
    VMemCopy(out, file->archive->sectorCache, tail);
    CrcAfter(file, out, tail);
    return head + body + tail;
}
