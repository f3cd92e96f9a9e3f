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

/* The reflected CRC-32 tables of polynomial 0xEDB88320, made by the
 * compiler: value[0] is the byte-at-a-time table, value[k] the same step
 * for a byte k positions further back, so that eight bytes are folded in
 * with one lookup each (the archive reader runs every file it reads
 * through this). */
struct CRCTABLE {
    DWORD value[8][256];
};

static constexpr CRCTABLE MakeCrcTable()
{
    CRCTABLE table = {};
    for (DWORD n = 0; n < 256; n++) {
        DWORD c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table.value[0][n] = c;
    }
    for (DWORD n = 0; n < 256; n++)
        for (int k = 1; k < 8; k++)
            table.value[k][n] = table.value[0][table.value[k - 1][n] & 0xFF] ^ (table.value[k - 1][n] >> 8);
    return table;
}

static constexpr CRCTABLE kCrcTable = MakeCrcTable();

static DWORD LoadLittleEndian(const BYTE *p)
{
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

DWORD VCrc32(const void *data, DWORD length, DWORD *crc, DWORD flags)
{
    DWORD value = (flags & VCRC_START) ? 0xFFFFFFFFu : (crc != NULL ? *crc : 0);
    if ((flags & VCRC_RUN) && length != 0) {
        const BYTE *p = (const BYTE *)data;
        const auto &t = kCrcTable.value;
        for (; length >= 8; length -= 8, p += 8) {
            DWORD low = value ^ LoadLittleEndian(p);
            DWORD high = LoadLittleEndian(p + 4);
            value = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24]
                    ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF]
                    ^ t[0][high >> 24];
        }
        for (; length != 0; length--, p++)
            value = t[0][(value ^ *p) & 0xFF] ^ (value >> 8);
    }
    if (flags & VCRC_FINISH)
        value = ~value;
    if (crc != NULL)
        *crc = value;
    return value;
}
