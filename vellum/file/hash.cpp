/*
 * hash.cpp -- the archive format's computations over a given cipher table:
 * filling the table from its generator, the name hash, deciphering and the
 * parts of the file key.  Pure functions: no state, no allocation.
 */
#include "vellum/file/format.h"

void VFileFillCipherTable(DWORD *table)
{
    unsigned long long state = VFILE_CIPHER_SEED;
    for (DWORD i = 0; i < 256; i++) {
        for (DWORD k = 0; k < 5; k++) {
            state = (state * VFILE_CIPHER_MULTIPLIER + VFILE_CIPHER_ADDEND) % VFILE_CIPHER_MODULUS;
            DWORD high = (DWORD)state & 0xFFFFu;
            state = (state * VFILE_CIPHER_MULTIPLIER + VFILE_CIPHER_ADDEND) % VFILE_CIPHER_MODULUS;
            DWORD low = (DWORD)state & 0xFFFFu;
            table[k * 256 + i] = (high << 16) | low;
        }
    }
}

/*
 * Bytes are taken unsigned, so a name byte of 0x80 or above indexes the
 * upper half of its own kind's sub-table and never leaves the table.
 */
DWORD VFileHashNameIn(const DWORD *table, const char *name, DWORD kind)
{
    DWORD h = VFILE_HASH_INIT_H;
    DWORD g = VFILE_HASH_INIT_G;
    if (name == NULL)
        return h;
    const DWORD *sub = table + (kind & 3) * 256;
    for (const BYTE *p = (const BYTE *)name; *p != 0; p++) {
        DWORD c = *p;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h = sub[c] ^ (h + g);
        g = c + h + g * VFILE_HASH_F + VFILE_HASH_E;
    }
    return h;
}

/*
 * The three lookup hashes of one name in a single pass: the three chains
 * are independent, so they advance side by side instead of each character
 * waiting three times on the one before.
 */
void VFileHashNameLookupIn(const DWORD *table, const char *name, DWORD *index, DWORD *checkA, DWORD *checkB)
{
    DWORD h0 = VFILE_HASH_INIT_H, h1 = VFILE_HASH_INIT_H, h2 = VFILE_HASH_INIT_H;
    DWORD g0 = VFILE_HASH_INIT_G, g1 = VFILE_HASH_INIT_G, g2 = VFILE_HASH_INIT_G;
    if (name != NULL) {
        const DWORD *t0 = table + VFILE_HASH_KIND_INDEX * 256;
        const DWORD *t1 = table + VFILE_HASH_KIND_CHECK_A * 256;
        const DWORD *t2 = table + VFILE_HASH_KIND_CHECK_B * 256;
        for (const BYTE *p = (const BYTE *)name; *p != 0; p++) {
            DWORD c = *p;
            c -= (c - 'a' <= 'z' - 'a') ? 'a' - 'A' : 0;
            h0 = t0[c] ^ (h0 + g0);
            h1 = t1[c] ^ (h1 + g1);
            h2 = t2[c] ^ (h2 + g2);
            g0 = c + h0 + g0 * VFILE_HASH_F + VFILE_HASH_E;
            g1 = c + h1 + g1 * VFILE_HASH_F + VFILE_HASH_E;
            g2 = c + h2 + g2 * VFILE_HASH_F + VFILE_HASH_E;
        }
    }
    *index = h0;
    *checkA = h1;
    *checkB = h2;
}

void VFileDecipherIn(const DWORD *table, void *buffer, DWORD length, DWORD key)
{
    const DWORD *sub = table + 4 * 256;
    DWORD s = VFILE_HASH_INIT_G;
    BYTE *p = (BYTE *)buffer;
    for (DWORD words = length / 4; words != 0; words--, p += 4) {
        s += sub[key & 0xFF];
        DWORD plain = VFileGet32(p) ^ (key + s);
        VFilePut32(p, plain);
        s = plain + s * VFILE_HASH_F + VFILE_HASH_E;
        key = VFileNextKey(key);
    }
}

const char *VFileKeyNamePart(const char *name)
{
    const char *part = name;
    for (const char *p = name; *p != 0; p++)
        if (*p == ':')
            part = p + 1;
    for (const char *p = part; *p != 0; p++)
        if (*p == '\\')
            part = p + 1;
    return part;
}

DWORD VFileAdjustKey(DWORD key, DWORD relativePosition, DWORD fileSize, DWORD flags)
{
    if (flags & VFILE_FLAG_KEY_ADJUSTED)
        key = (key + relativePosition) ^ fileSize;
    return key;
}
