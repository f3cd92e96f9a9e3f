/*
 * hash.cpp -- the archive format's computations over a given cipher table:
 * filling the table from its generator, the name hash, deciphering and the
 * parts of the file key; and the lookup's three hashes at once, over rows
 * that the compiler derives from the same generator.  No allocation; the
 * only state is whether the processor has the vector multiply.
 */
#include "vellum/file/format.h"

/* The generator's run, shared by the library's table (filled at run time)
 * and the lookup lanes below (filled by the compiler). */
static constexpr void FillCipherTable(DWORD *table)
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

void VFileFillCipherTable(DWORD *table)
{
    FillCipherTable(table);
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

static constexpr DWORD FoldCase(DWORD c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

/*
 * The lookup's view of the cipher table, one row per name byte: the
 * index, check-A and check-B sub-table values of the byte's folded
 * character side by side (a fourth lane unused), and the folded character
 * plus E in every lane.  A byte then costs two row loads, with neither the
 * case fold nor three separate table loads on the way.
 */
struct LOOKUPLANES {
    alignas(16) DWORD value[256][4];
    alignas(16) DWORD addend[256][4];
};

static constexpr LOOKUPLANES MakeLookupLanes()
{
    DWORD table[VFILE_CIPHER_TABLE_SIZE] = {};
    FillCipherTable(table);
    LOOKUPLANES lanes = {};
    for (DWORD b = 0; b < 256; b++) {
        DWORD c = FoldCase(b);
        lanes.value[b][0] = table[VFILE_HASH_KIND_INDEX * 256 + c];
        lanes.value[b][1] = table[VFILE_HASH_KIND_CHECK_A * 256 + c];
        lanes.value[b][2] = table[VFILE_HASH_KIND_CHECK_B * 256 + c];
        for (DWORD k = 0; k < 4; k++)
            lanes.addend[b][k] = c + VFILE_HASH_E;
    }
    return lanes;
}

static constexpr LOOKUPLANES s_lookupLanes = MakeLookupLanes();

/*
 * The three chains are independent, so they advance side by side instead
 * of each character waiting three times on the one before.
 */
void VFileHashNameLookupPortable(const char *name, DWORD *index, DWORD *checkA, DWORD *checkB)
{
    DWORD h0 = VFILE_HASH_INIT_H, h1 = VFILE_HASH_INIT_H, h2 = VFILE_HASH_INIT_H;
    DWORD g0 = VFILE_HASH_INIT_G, g1 = VFILE_HASH_INIT_G, g2 = VFILE_HASH_INIT_G;
    if (name != NULL) {
        for (const BYTE *p = (const BYTE *)name; *p != 0; p++) {
            const DWORD *value = s_lookupLanes.value[*p];
            DWORD addend = s_lookupLanes.addend[*p][0];
            h0 = value[0] ^ (h0 + g0);
            h1 = value[1] ^ (h1 + g1);
            h2 = value[2] ^ (h2 + g2);
            g0 = g0 * VFILE_HASH_F + (h0 + addend);
            g1 = g1 * VFILE_HASH_F + (h1 + addend);
            g2 = g2 * VFILE_HASH_F + (h2 + addend);
        }
    }
    *index = h0;
    *checkA = h1;
    *checkB = h2;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <immintrin.h>

/* The three chains in the lanes of one register: a character is a load of
 * its row, an add, an exclusive or, a multiply and two adds for all three. */
__attribute__((target("sse4.1"))) static void HashNameLookupLanes(const char *name, DWORD *index,
                                                                  DWORD *checkA, DWORD *checkB)
{
    __m128i h = _mm_set1_epi32((int)VFILE_HASH_INIT_H);
    __m128i g = _mm_set1_epi32((int)VFILE_HASH_INIT_G);
    if (name != NULL) {
        const __m128i f = _mm_set1_epi32((int)VFILE_HASH_F);
        for (const BYTE *p = (const BYTE *)name; *p != 0; p++) {
            h = _mm_xor_si128(_mm_add_epi32(h, g), _mm_load_si128((const __m128i *)s_lookupLanes.value[*p]));
            __m128i sum = _mm_add_epi32(h, _mm_load_si128((const __m128i *)s_lookupLanes.addend[*p]));
            g = _mm_add_epi32(_mm_mullo_epi32(g, f), sum);
        }
    }
    *index = (DWORD)_mm_cvtsi128_si32(h);
    *checkA = (DWORD)_mm_extract_epi32(h, 1);
    *checkB = (DWORD)_mm_extract_epi32(h, 2);
}

static BOOL CpuHasLaneMultiply(void)
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return FALSE;
    return (c & bit_SSE4_1) != 0;
}

/* The plain form kept out of line here, so that the vector form's callers
 * do not pay for the registers the plain one needs. */
__attribute__((noinline)) static void HashNameLookupPlain(const char *name, DWORD *index, DWORD *checkA,
                                                          DWORD *checkB)
{
    VFileHashNameLookupPortable(name, index, checkA, checkB);
}

/* Asked once at program start rather than on first use, so that a lookup
 * is one test and a jump, without a guard and the registers it costs.  A
 * lookup from a constructor that runs before this one sees FALSE and takes
 * the plain form, with the same results. */
static const BOOL s_hasLaneMultiply = CpuHasLaneMultiply();

void VFileHashNameLookup(const char *name, DWORD *index, DWORD *checkA, DWORD *checkB)
{
    if (s_hasLaneMultiply)
        HashNameLookupLanes(name, index, checkA, checkB);
    else
        HashNameLookupPlain(name, index, checkA, checkB);
}
#else
void VFileHashNameLookup(const char *name, DWORD *index, DWORD *checkA, DWORD *checkB)
{
    VFileHashNameLookupPortable(name, index, checkA, checkB);
}
#endif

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
