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
 * with one lookup each. */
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

static DWORD CrcByTable(DWORD value, const BYTE *p, DWORD length)
{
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
    return value;
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
/*
 * On x86 processors with carry-less multiplication the CRC of long runs is
 * folded 64 bytes at a time: every file the archive reader delivers goes
 * through here, and the table walk above takes several times as long over
 * a file of any size.  Four 128-bit lanes are carried
 * forward over the input by multiplying each with x^n mod P for the
 * distance it travels, then folded into one lane, reduced to 64 and 32
 * bits and brought back to the CRC register by Barrett reduction.  All
 * values are bit-reflected, as the CRC is; the constants are derived here
 * from the polynomial rather than written down.
 */
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>

#define CRC_POLYNOMIAL_FULL 0x104C11DB7ull /* P with its x^32 term */

/* x^n mod P, in the ordinary bit order. */
static constexpr unsigned long long CrcPowerMod(int n)
{
    unsigned long long r = 1;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= CRC_POLYNOMIAL_FULL;
    }
    return r;
}

static constexpr unsigned long long Reflect(unsigned long long v, int bits)
{
    unsigned long long r = 0;
    for (int i = 0; i < bits; i++)
        if (v & (1ull << i))
            r |= 1ull << (bits - 1 - i);
    return r;
}

/* The folding constant for a distance of n bits: x^(n) mod P, reflected
 * and shifted by one so that the product lands in place. */
static constexpr unsigned long long FoldConstant(int n)
{
    return Reflect(CrcPowerMod(n), 32) << 1;
}

/* floor(x^64 / P), the Barrett multiplier, in the ordinary bit order. */
static constexpr unsigned long long CrcBarrettQuotient()
{
    unsigned long long remainder = 0, quotient = 0;
    /* Long division of x^64 by P, one bit at a time from x^64 down. */
    for (int i = 64; i >= 0; i--) {
        remainder = (remainder << 1) | (i == 64 ? 1u : 0u);
        quotient <<= 1;
        if (remainder & 0x100000000ull) {
            remainder ^= CRC_POLYNOMIAL_FULL;
            quotient |= 1;
        }
    }
    return quotient;
}

static constexpr unsigned long long kFold512[2] = {FoldConstant(4 * 128 + 32), FoldConstant(4 * 128 - 32)};
static constexpr unsigned long long kFold128[2] = {FoldConstant(128 + 32), FoldConstant(128 - 32)};
static constexpr unsigned long long kFold64 = FoldConstant(64);
static constexpr unsigned long long kBarrett[2] = {Reflect(CRC_POLYNOMIAL_FULL, 33),
                                               Reflect(CrcBarrettQuotient(), 33)};

static BOOL CpuHasCarrylessMultiply(void)
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return FALSE;
    return (c & bit_PCLMUL) && (d & bit_SSE2);
}

__attribute__((target("pclmul,sse2"))) static inline __m128i FoldLane(__m128i lane, __m128i constants,
                                                                    __m128i next)
{
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

__attribute__((target("pclmul,sse2"))) static DWORD CrcFinishFolding(__m128i x, const __m128i *in, DWORD length);

/* The CRC register after `length` bytes, a multiple of 16 and at least 64. */
__attribute__((target("pclmul,sse2"))) static DWORD CrcByFolding(DWORD value, const BYTE *p, DWORD length)
{
    const __m128i *in = (const __m128i *)p;
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(in), _mm_cvtsi32_si128((int)value));
    __m128i x1 = _mm_loadu_si128(in + 1);
    __m128i x2 = _mm_loadu_si128(in + 2);
    __m128i x3 = _mm_loadu_si128(in + 3);
    in += 4;
    length -= 64;

    __m128i k = _mm_loadu_si128((const __m128i *)kFold512);
    for (; length >= 64; length -= 64, in += 4) {
        x0 = FoldLane(x0, k, _mm_loadu_si128(in));
        x1 = FoldLane(x1, k, _mm_loadu_si128(in + 1));
        x2 = FoldLane(x2, k, _mm_loadu_si128(in + 2));
        x3 = FoldLane(x3, k, _mm_loadu_si128(in + 3));
    }

    k = _mm_loadu_si128((const __m128i *)kFold128);
    __m128i x = FoldLane(x0, k, x1);
    x = FoldLane(x, k, x2);
    x = FoldLane(x, k, x3);
    return CrcFinishFolding(x, in, length);
}

/* Folds `length` more bytes (a multiple of 16) into the lane x and reduces
 * it to the CRC register. */
__attribute__((target("pclmul,sse2"))) static DWORD CrcFinishFolding(__m128i x, const __m128i *in, DWORD length)
{
    __m128i k = _mm_loadu_si128((const __m128i *)kFold128);
    for (; length >= 16; length -= 16, in++)
        x = FoldLane(x, k, _mm_loadu_si128(in));

    /* 128 to 64 bits: the low half moves 64 bits on, with 32 zero bits
     * appended to the message. */
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k, 0x10));
    /* 96 to 64 bits. */
    const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i k64 = _mm_loadl_epi64((const __m128i *)&kFold64);
    x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k64, 0x00));
    /* Barrett reduction to the 32-bit register. */
    __m128i b = _mm_loadu_si128((const __m128i *)kBarrett);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), b, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), b, 0x00);
    x = _mm_xor_si128(x, t);
    return (DWORD)_mm_cvtsi128_si32(_mm_srli_si128(x, 4));
}

/*
 * Processors with 512-bit carry-less multiplication fold sixteen lanes at
 * once, 256 bytes a step: the CRC of a load then costs little beside the
 * copy that brought the bytes in.  The sixteen lanes end folded one after
 * the other into the 128-bit register of CrcByFolding's last steps, so the
 * value is the same whichever path runs.
 */
#include <immintrin.h>

static constexpr unsigned long long kFold2048[2] = {FoldConstant(16 * 128 + 32), FoldConstant(16 * 128 - 32)};

static BOOL CpuHasWideCarrylessMultiply(void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
}

__attribute__((target("avx512f,vpclmulqdq"))) static inline __m512i FoldWide(__m512i lane, __m512i constants,
                                                                           __m512i next)
{
    __m512i low = _mm512_clmulepi64_epi128(lane, constants, 0x00);
    __m512i high = _mm512_clmulepi64_epi128(lane, constants, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);
}

/* The CRC register after `length` bytes, a multiple of 16 and at least 256. */
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse2"))) static DWORD CrcByWideFolding(DWORD value, const BYTE *p,
                                                                                      DWORD length)
{
    const __m512i start = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (int)value);
    __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p), start);
    __m512i x1 = _mm512_loadu_si512(p + 64);
    __m512i x2 = _mm512_loadu_si512(p + 128);
    __m512i x3 = _mm512_loadu_si512(p + 192);
    p += 256;
    length -= 256;
    const long long k0 = (long long)kFold2048[0], k1 = (long long)kFold2048[1];
    const __m512i k = _mm512_set_epi64(k1, k0, k1, k0, k1, k0, k1, k0);
    for (; length >= 256; length -= 256, p += 256) {
        x0 = FoldWide(x0, k, _mm512_loadu_si512(p));
        x1 = FoldWide(x1, k, _mm512_loadu_si512(p + 64));
        x2 = FoldWide(x2, k, _mm512_loadu_si512(p + 128));
        x3 = FoldWide(x3, k, _mm512_loadu_si512(p + 192));
    }
    /* The sixteen lanes in message order, folded into the first. */
    alignas(64) __m128i lanes[16];
    _mm512_store_si512(lanes, x0);
    _mm512_store_si512(lanes + 4, x1);
    _mm512_store_si512(lanes + 8, x2);
    _mm512_store_si512(lanes + 12, x3);
    const __m128i k128 = _mm_loadu_si128((const __m128i *)kFold128);
    __m128i x = lanes[0];
    for (int i = 1; i < 16; i++)
        x = FoldLane(x, k128, lanes[i]);
    return CrcFinishFolding(x, (const __m128i *)p, length);
}

/* Below this the table walk is as quick. */
#define CRC_FOLD_MINIMUM 256
/* From here the wide lanes pay for their final folding. */
#define CRC_WIDE_MINIMUM 1024

static DWORD CrcRun(DWORD value, const BYTE *p, DWORD length)
{
    static const BOOL folding = CpuHasCarrylessMultiply();
    static const BOOL wide = folding && CpuHasWideCarrylessMultiply();
    if (wide && length >= CRC_WIDE_MINIMUM) {
        DWORD whole = length & ~15u;
        value = CrcByWideFolding(value, p, whole);
        return CrcByTable(value, p + whole, length - whole);
    }
    if (folding && length >= CRC_FOLD_MINIMUM) {
        DWORD whole = length & ~15u;
        value = CrcByFolding(value, p, whole);
        p += whole;
        length -= whole;
    }
    return CrcByTable(value, p, length);
}
#else
static DWORD CrcRun(DWORD value, const BYTE *p, DWORD length)
{
    return CrcByTable(value, p, length);
}
#endif

DWORD VCrc32(const void *data, DWORD length, DWORD *crc, DWORD flags)
{
    DWORD value = (flags & VCRC_START) ? 0xFFFFFFFFu : (crc != NULL ? *crc : 0);
    if ((flags & VCRC_RUN) && length != 0)
        value = CrcRun(value, (const BYTE *)data, length);
    if (flags & VCRC_FINISH)
        value = ~value;
    if (crc != NULL)
        *crc = value;
    return value;
}
