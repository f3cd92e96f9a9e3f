/*
 * adpcm.cpp -- the ADPCM codec for 16-bit PCM (methods VCOMP_ADPCM_MONO and
 * VCOMP_ADPCM_STEREO): lossy, one code byte per sample after the first.
 *
 * Format notes:
 * - block: byte 0 is 0, byte 1 is shift - 1, then the first sample of each
 *   channel (signed 16-bit little-endian), then code bytes; with two
 *   channels the codes alternate, channel 0 first;
 * - sample code (bit 7 clear): bit 6 sign, bits 0-5 magnitude, bit i
 *   standing for the step shifted right by i; the decoder adds the step
 *   shifted right by byte 1 for rounding;
 * - control codes: 0x80 repeats the previous sample and lowers the step
 *   index by 1; 0x81 / 0x82 raise / lower it by 8 and keep the turn with the
 *   same channel; 0x83-0xFF are passed over.
 */
#include "vellum/comp/comp.h"

#include <string.h>

namespace {

constexpr int kStepTable[89] = {
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
    50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
    253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
    1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
    3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
    11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

/* Change of the step index by the low 5 bits of a sample code. */
constexpr int kIndexAdjust[32] = {
    -1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
    -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8,
};

// Selects step 494. The block does not store the starting index, so changing it makes existing
// blocks decode wrongly.
constexpr int kStartIndex = 44;
constexpr int kMaxIndex = 88;

/* For each step index: the magnitude of every 6-bit sample code (the sum of
 * the step shifted right by each set bit) and the next step index of every
 * low-5-bit code, clamped; made by the compiler from the two tables above. */
struct ADPCMTABLES {
    uint16_t magnitude[89][64];
    uint8_t nextIndex[89][32];
};

constexpr ADPCMTABLES MakeAdpcmTables()
{
    ADPCMTABLES t = {};
    for (int i = 0; i <= kMaxIndex; ++i) {
        for (int code = 0; code < 64; ++code) {
            int sum = 0;
            for (int bit = 0; bit < 6; ++bit)
                if (code & (1 << bit))
                    sum += kStepTable[i] >> bit;
            t.magnitude[i][code] = (uint16_t)sum;
        }
        for (int code = 0; code < 32; ++code) {
            int next = i + kIndexAdjust[code];
            t.nextIndex[i][code] = (uint8_t)(next < 0 ? 0 : next > kMaxIndex ? kMaxIndex : next);
        }
    }
    return t;
}

constexpr ADPCMTABLES kAdpcm = MakeAdpcmTables();

inline int ClampIndex(int index)
{
    return index < 0 ? 0 : index > kMaxIndex ? kMaxIndex : index;
}

inline int ClampSample(int sample)
{
    return sample < -32768 ? -32768 : sample > 32767 ? 32767 : sample;
}

inline int ReadSample(const BYTE *p)
{
    // The cast through int16_t restores the sign: bytes FF FF give -1, not 65535.
    return (int16_t)(uint16_t)(p[0] | (p[1] << 8));
}

inline void WriteSample(BYTE *p, int sample)
{
    p[0] = (BYTE)sample;
    p[1] = (BYTE)((unsigned)sample >> 8);
}

}  // namespace

DWORD VCompAdpcmDecode(void *dest, DWORD capacity, const void *source, DWORD sourceLength, DWORD channels)
{
    BYTE *out = (BYTE *)dest;
    const BYTE *in = (const BYTE *)source;
    if (channels < 1 || channels > 2 || sourceLength < 2)
        return 0;
    /* A rounding shift of 32 or more adds nothing, as 31 does to any step. */
    DWORD roundingShift = in[1] < 32 ? in[1] : 31;
    int index[2] = {kStartIndex, kStartIndex};
    int previous[2] = {0, 0};
    DWORD written = 0;
    DWORD pos = 2;
    for (DWORD c = 0; c < channels; ++c) {
        if (sourceLength - pos < 2 || capacity - written < 2)
            return written;
        previous[c] = ReadSample(in + pos);
        pos += 2;
        WriteSample(out + written, previous[c]);
        written += 2;
    }

    DWORD channel = channels - 1;
    for (; pos < sourceLength; ++pos) {
        if (channels == 2)
            channel ^= 1;
        BYTE code = in[pos];
        if (code & 0x80) {
            switch (code & 0x7F) {
            case 0:
                if (index[channel] != 0)
                    index[channel]--;
                if (capacity - written < 2)
                    return written;
                WriteSample(out + written, previous[channel]);
                written += 2;
                break;
            case 1:
                index[channel] = index[channel] + 8 > kMaxIndex ? kMaxIndex : index[channel] + 8;
                if (channels == 2)
                    channel ^= 1;
                break;
            case 2:
                index[channel] = index[channel] < 8 ? 0 : index[channel] - 8;
                if (channels == 2)
                    channel ^= 1;
                break;
            default:
                break;
            }
            continue;
        }
        int at = index[channel];
        int difference = kAdpcm.magnitude[at][code & 0x3F] + (kStepTable[at] >> roundingShift);
        int negative = -(int)((code >> 6) & 1);
        int sample = ClampSample(previous[channel] + ((difference ^ negative) - negative));
        if (capacity - written < 2)
            return written;
        previous[channel] = sample;
        WriteSample(out + written, sample);
        written += 2;
        index[channel] = kAdpcm.nextIndex[at][code & 0x1F];
    }
    return written;
}

DWORD VCompAdpcmEncode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                       DWORD channels, DWORD shift)
{
    BYTE *out = (BYTE *)dest;
    const BYTE *in = (const BYTE *)source;
    // A return value above capacity reports that the block did not fit; here and below it is the
    // size needed to get further.
    if (capacity < 2)
        return 2;
    if (channels < 1 || channels > 2)
        return 0;
    // The approximation loop shifts by shift - 2, so less than 2 would be undefined; 7 already
    // reaches bit 5, the highest magnitude bit.
    if (shift < 2 || shift > 7)   /* the levels give 4 to 6 */
        shift = shift < 2 ? 2 : 7;
    out[0] = 0;
    out[1] = (BYTE)(shift - 1);
    DWORD header = 2 + 2 * channels;
    if (header > capacity)
        return header;
    DWORD samples = sourceLength / 2;
    if (samples < channels)
        return 2;   /* not one sample per channel: the header alone */

    int index[2] = {kStartIndex, kStartIndex};
    int previous[2] = {0, 0};
    DWORD written = 2;
    for (DWORD c = 0; c < channels; ++c) {
        previous[c] = ReadSample(in + 2 * c);
        WriteSample(out + written, previous[c]);
        written += 2;
    }

    // Caps the 0x81 codes so that they cannot make the block outgrow its source. Mono with 100
    // samples: 4 header bytes, 99 codes and at most 96 raises make 199 bytes against 200.
    DWORD budget = samples > header ? samples - header : 0;
    DWORD channel = channels - 1;
    for (DWORD i = channels; i < samples; ++i) {
        // Two free bytes are required although one is written at a time, so a code never lands in
        // the last byte of dest.
        if (capacity - written < 2)
            return written + 2;
        if (channels == 2)
            channel ^= 1;
        int sample = ReadSample(in + 2 * i);
        int difference = sample - previous[channel];
        BYTE sign = 0;
        if (difference < 0) {
            difference = -difference;
            sign = 0x40;
        }
        int step = kStepTable[index[channel]];
        // The change is too small to code: at step 494 and shift 4, anything below 30. previous
        // stays as it is, just as the decoder repeats it, and the lower index makes later steps
        // finer.
        if (difference < (step >> shift)) {
            out[written++] = 0x80;
            if (index[channel] != 0)
                index[channel]--;
            continue;
        }
        // One code reaches just under twice the step, so larger jumps raise the step first; eight
        // entries roughly double it, as from 494 to 1060. Once the budget or the table runs out,
        // the code saturates and later samples catch up.
        while (difference > 2 * step && index[channel] < kMaxIndex && budget != 0) {
            if (capacity - written < 2)
                return written + 2;
            index[channel] = index[channel] + 8 > kMaxIndex ? kMaxIndex : index[channel] + 8;
            step = kStepTable[index[channel]];
            out[written++] = 0x81;
            budget--;
        }
        /* Successive approximation over bits 1, 2, ... 2^(shift - 2). */
        unsigned code = 0;
        int sum = 0;
        int part = step;
        // Difference 700 at step 494 and shift 4: 494 fits, 247 more would not, 123 does, giving
        // code 5 and sum 617.
        for (unsigned bit = 1;; bit <<= 1) {
            if (sum + part <= difference) {
                code |= bit;
                sum += part;
            }
            if (bit >= (1u << (shift - 2)) || bit >= 32)
                break;
            part >>= 1;
        }
        // Adds the same rounding term as the decoder, whose header byte holds shift - 1; 617 + 61
        // gives the decoder's 678.
        int reconstructed = sum + (step >> (shift - 1));
        // Keeps the decoded value rather than the input sample, so the next difference also
        // corrects this one's error.
        previous[channel] = ClampSample(sign ? previous[channel] - reconstructed : previous[channel] + reconstructed);
        out[written++] = (BYTE)(code | sign);
        index[channel] = ClampIndex(index[channel] + kIndexAdjust[code & 0x1F]);
    }
    return written;
}

// Levels 1 and 2 are the same, and a level above 3 acts like level 0.
DWORD VCompAdpcmLevel(DWORD level, DWORD *type)
{
    switch (level) {
    case 0: *type = 7; return 5;
    case 1:
    case 2: *type = 6; return 4;
    case 3: *type = 8; return 6;
    default: *type = 7; return 5;
    }
}

void VCompAdpcmDecompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength)
{
    *length = VCompAdpcmDecode(dest, *length, source, sourceLength, 1);
}

void VCompAdpcmDecompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength)
{
    *length = VCompAdpcmDecode(dest, *length, source, sourceLength, 2);
}

// Replaces the caller's *type even when the block does not fit.
void VCompAdpcmCompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                            DWORD *type, DWORD level)
{
    DWORD shift = VCompAdpcmLevel(level, type);
    *length = VCompAdpcmEncode(dest, *length, source, sourceLength, 1, shift);
}

void VCompAdpcmCompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                              DWORD *type, DWORD level)
{
    DWORD shift = VCompAdpcmLevel(level, type);
    *length = VCompAdpcmEncode(dest, *length, source, sourceLength, 2, shift);
}
