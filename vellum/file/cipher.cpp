/*
 * cipher.cpp -- the library's cipher table and the format operations over
 * it: name hashing, deciphering and file keys; and VCrc32.
 */
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"

DWORD *g_vfileCipherTable = NULL;

void VFileBuildCipherTable(void)
{
    if (g_vfileCipherTable != NULL)
        return;
    DWORD *table = (DWORD *)VMemAlloc(VFILE_CIPHER_TABLE_SIZE * sizeof(DWORD), VFILE_TAG, __LINE__, 0);
    VFileFillCipherTable(table);
    g_vfileCipherTable = table;
}

DWORD VFileHashName(const char *name, DWORD kind)
{
    return VFileHashNameIn(g_vfileCipherTable, name, kind);
}

void VFileDecipher(void *buffer, DWORD length, DWORD key)
{
    VFileDecipherIn(g_vfileCipherTable, buffer, length, key);
}

DWORD VFileComputeKey(const char *name, const BLOCKENTRY *entry, DWORD archiveOffset)
{
    DWORD key = VFileHashNameIn(g_vfileCipherTable, VFileKeyNamePart(name), VFILE_HASH_KIND_KEY);
    return VFileAdjustKey(key, entry->position - archiveOffset, entry->fileSize, entry->flags);
}

/* The reflected CRC-32 table of polynomial 0xEDB88320, made by the compiler. */
struct CRCTABLE {
    DWORD value[256];
};

static constexpr CRCTABLE MakeCrcTable()
{
    CRCTABLE table = {};
    for (DWORD n = 0; n < 256; n++) {
        DWORD c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table.value[n] = c;
    }
    return table;
}

static constexpr CRCTABLE kCrcTable = MakeCrcTable();

DWORD VCrc32(const void *data, DWORD length, DWORD *crc, DWORD flags)
{
    DWORD value = (flags & VCRC_START) ? 0xFFFFFFFFu : (crc != NULL ? *crc : 0);
    if ((flags & VCRC_RUN) && length != 0) {
        const BYTE *p = (const BYTE *)data;
        for (DWORD i = 0; i < length; i++)
            value = kCrcTable.value[(value ^ p[i]) & 0xFF] ^ (value >> 8);
    }
    if (flags & VCRC_FINISH)
        value = ~value;
    if (crc != NULL)
        *crc = value;
    return value;
}
