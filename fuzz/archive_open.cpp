// archive_open.cpp -- fuzz target: any file opened as an archive, every
// entry of its hash table opened and read whole, then closed.  Built with
// FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, so a CRC mismatch or a sector
// that the dispatcher refuses does not end the run.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "fuzz/archive_file.h"

/* Files larger than this are skipped: their buffers would be the
 * fuzzer's memory limit, not a finding. */
static const DWORD kLargest = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = WriteArchiveFile(data, size);
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    HVARCHIVE archive = NULL;
    if (VFileOpenArchive(path, 0, 0, &archive)) {
        std::vector<BYTE> buffer;
        for (DWORD i = 0; i < archive->hashCount; i++) {
            const HASHENTRY *slot = &archive->hashTable[i];
            if (slot->block >= archive->blockCount)
                continue;
            BLOCKENTRY *entry = &archive->blockTable[slot->block];
            if (entry->fileSize > kLargest)
                continue;
            /* The name only makes the key; any name will do. */
            VFileLock();
            HVFILE f = VFileOpenEntry(archive, entry, "fuzz\\entry.bin");
            VFileUnlock();
            if (f == NULL)
                continue; /* its data cannot lie in the file */
            buffer.resize(entry->fileSize + 1);
            DWORD got = 0;
            VFileReadFile(f, buffer.data(), entry->fileSize, &got, NULL);
            if (got > entry->fileSize)
                abort();
            /* A second, small read through the read-ahead and the sector cache. */
            OVERLAPPED at = {};
            at.Offset = entry->fileSize / 3;
            VFileReadFile(f, buffer.data(), 100 < entry->fileSize ? 100 : entry->fileSize, &got, &at);
            VFileCloseFile(f);
        }
        BLOCKENTRY *names = VFileFindEntry(archive, "(names)", 0, NULL);
        void *loaded = NULL;
        if (names != NULL && names->fileSize <= kLargest &&
            VFileLoadFile(archive, "(names)", &loaded, NULL, 1, 0, NULL))
            VMemFree(loaded, NULL, 0, 0);
        VFileCloseArchive(archive);
    }
    VFileShutdown();
    return 0;
}
