/*
 * explode.cpp -- the implode stream decoder.
 *
 * Format notes (docs/compression.md has the whole format):
 * - header: byte 0 literal mode (0 raw 8-bit literals, 1 coded literals),
 *   byte 1 dictionary code k (4, 5, 6); the bit stream starts at byte 2;
 * - bits are taken LSB first; raw fields are LSB first, codes are read with
 *   the tables of implode_codes.h;
 * - token: flag 0 + literal, or flag 1 + length code + extra bits + distance
 *   code h + b raw low bits (b = 2 for length 2, else k); distance =
 *   (h << b) + low + 1; length 519 (symbol 15, extra 255) ends the stream.
 *
 * The decoder keeps a 64-bit bit buffer refilled before each token, so that
 * a whole token (at most 30 bits) is decoded from it without further checks.
 * At the end of the input the buffer is filled up with zero bits; the count
 * of real bits goes negative when a token used any of them, and such a token
 * produces nothing.  Output collects in a buffer that keeps the last 4096
 * bytes as the match window and goes to the write callback in pieces.
 */
#include "vellum/comp/implode.h"
#include "vellum/comp/implode_codes.h"

#include <stdint.h>
#include <string.h>

namespace {

using namespace vimplode;

constexpr unsigned kWindowSize = 4096;       /* largest dictionary */
constexpr unsigned kFlushSize = 4096;        /* output handed on per write */
constexpr unsigned kInputSize = 2048;        /* asked of the read callback per call */
constexpr unsigned kCopySlack = 16;          /* wide copies may overrun a match by 7 */
constexpr unsigned kOutputSize = kWindowSize + kFlushSize + kMaxMatch + kCopySlack;

/* The decoder's state, all of it inside the caller's work area. */
struct EXPLODESTATE {
    VIMPLODE_READ read;
    VIMPLODE_WRITE write;
    void *param;
    uint64_t bitBuffer;           /* next stream bits, first at bit 0 */
    int32_t bitCount;             /* real bits in bitBuffer; < 0 once a token ran past the end */
    uint32_t inputPos;            /* next unread byte of input */
    uint32_t inputEnd;            /* bytes held in input */
    uint32_t inputDone;           /* the read callback returned 0 */
    uint32_t outputPos;           /* bytes held in output */
    uint32_t flushedPos;          /* bytes of output already written */
    uint32_t produced;            /* bytes decoded so far, stops growing at the window size */
    uint32_t lowBits;             /* k: raw distance bits of matches of length 3 or more */
    uint8_t input[kInputSize + 8];
    uint8_t output[kOutputSize];
};

static_assert(sizeof(EXPLODESTATE) + alignof(EXPLODESTATE) - 1 <= VIMPLODE_EXPLODE_WORK_SIZE,
              "explode state must fit its work area");

/* Length symbol table by the next 7 bits: base length, extra bits, code bits. */
struct LengthEntry {
    uint16_t base;
    uint8_t extra;
    uint8_t bits;
};
struct LengthTable {
    LengthEntry entry[128];
};
constexpr LengthTable MakeLengthTable()
{
    LengthTable table{};
    DecodeTable<16, 7> codes = MakeDecodeTable<16, 7>(kLengthBits, kLengthCode);
    for (unsigned i = 0; i < 128; ++i) {
        unsigned sym = codes.symbol[i];
        table.entry[i] = LengthEntry{kLengthBase[sym], kLengthExtra[sym], kLengthBits[sym]};
    }
    return table;
}

/* Literal table by the next 13 bits: symbol | code bits << 8. */
struct LiteralTable {
    uint16_t entry[8192];
};
constexpr LiteralTable MakeLiteralTable()
{
    LiteralTable table{};
    for (unsigned sym = 0; sym < 256; ++sym)
        for (unsigned i = kLiteralCode.value[sym]; i < 8192; i += 1u << kLiteralBits[sym])
            table.entry[i] = (uint16_t)(sym | (kLiteralBits[sym] << 8));
    return table;
}

constexpr LengthTable kLengthTable = MakeLengthTable();
constexpr DecodeTable<64, 8> kDistanceTable = MakeDecodeTable<64, 8>(kDistanceBits, kDistanceCode);
constexpr LiteralTable kLiteralTable = MakeLiteralTable();

inline uint64_t Load64(const uint8_t *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
#else
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
#endif
}

/* Reads more input into the buffer, keeping the unread bytes. */
void ExplodePull(EXPLODESTATE *s)
{
    uint32_t left = s->inputEnd - s->inputPos;
    memmove(s->input, s->input + s->inputPos, left);
    s->inputPos = 0;
    s->inputEnd = left;
    while (!s->inputDone && s->inputEnd < kInputSize) {
        unsigned int want = kInputSize - s->inputEnd;
        unsigned int got = s->read((char *)s->input + s->inputEnd, &want, s->param);
        if (got == 0) {
            s->inputDone = 1;
            break;
        }
        if (got > kInputSize - s->inputEnd) /* a callback that claims more than it was asked */
            got = kInputSize - s->inputEnd;
        s->inputEnd += got;
        if (s->inputEnd >= 8)
            break;
    }
}

/* Takes the next 8 input bytes (the caller checked they are there) into the
 * bit buffer, as many of them as fit: it then holds at least 56 bits. */
inline void ExplodeTakeWord(EXPLODESTATE *s, uint64_t &bits, int32_t &count)
{
    bits |= Load64(s->input + s->inputPos) << count;
    s->inputPos += (63 - count) >> 3;
    count |= 56;
}

/* The refill when fewer than 8 input bytes are held: pulls more input,
 * then takes a word, or near the end the bytes left one by one (the bits
 * above the count stay zero; the count goes negative once a token used
 * them).  The token loop takes a word itself while 8 bytes are there and
 * comes here otherwise, with its buffer and count stored in the state. */
void ExplodeRefill(EXPLODESTATE *s)
{
    if (!s->inputDone)
        ExplodePull(s);
    if (s->inputEnd - s->inputPos >= 8) {
        ExplodeTakeWord(s, s->bitBuffer, s->bitCount);
        return;
    }
    while (s->bitCount <= 56 && s->inputPos < s->inputEnd) {
        s->bitBuffer |= (uint64_t)s->input[s->inputPos++] << s->bitCount;
        s->bitCount += 8;
    }
}

void ExplodeFlush(EXPLODESTATE *s)
{
    unsigned int count = s->outputPos - s->flushedPos;
    if (count != 0)
        s->write((char *)s->output + s->flushedPos, &count, s->param);
    s->flushedPos = s->outputPos;
}

/* Hands on a piece of output and keeps the window for later matches. */
void ExplodeSlide(EXPLODESTATE *s)
{
    ExplodeFlush(s);
    memmove(s->output, s->output + s->outputPos - kWindowSize, kWindowSize);
    s->outputPos = kWindowSize;
    s->flushedPos = kWindowSize;
}

/* Why the token loop stopped.  Callers of explode see the last two as one
 * result (VIMPLODE_RESULT_ABORTED); inside they stay apart.  The first two
 * are the public values, so that the loop's exits stay plain stores. */
constexpr unsigned kStopEndMarker = VIMPLODE_RESULT_OK;         /* the end marker was read */
constexpr unsigned kStopInputEnded = VIMPLODE_RESULT_ABORTED;   /* the input ran out inside a token */
constexpr unsigned kStopBadDistance = 0x100;                    /* a match reached back before the first byte */

/* The token loop; returns one of the kStop values.  The bit buffer, the
 * input and output positions live in locals here (stores through the byte
 * pointers of the output would otherwise make the compiler reload them
 * from the state after every byte) and go back to the state around the
 * calls that need them. */
unsigned ExplodeRun(EXPLODESTATE *s, unsigned mode)
{
    const uint32_t lowBits = s->lowBits;
    uint8_t *const output = s->output;
    uint64_t bits = s->bitBuffer;
    int32_t count = s->bitCount;
    uint32_t outputPos = s->outputPos;
    uint32_t produced = s->produced;
    unsigned result;

    for (;;) {
        if (outputPos >= kWindowSize + kFlushSize) {
            s->outputPos = outputPos;
            ExplodeSlide(s);
            outputPos = s->outputPos;
        }
        if (count < 32) {
            if (s->inputEnd - s->inputPos >= 8) {
                ExplodeTakeWord(s, bits, count);
            } else {
                s->bitBuffer = bits;
                s->bitCount = count;
                ExplodeRefill(s);
                bits = s->bitBuffer;
                count = s->bitCount;
            }
        }

        if ((bits & 1) == 0) {
            unsigned used, value;
            if (mode == VIMPLODE_MODE_BINARY) {
                value = (unsigned)(bits >> 1) & 0xFF;
                used = 9;
            } else {
                unsigned e = kLiteralTable.entry[(bits >> 1) & 0x1FFF];
                value = e & 0xFF;
                used = 1 + (e >> 8);
            }
            bits >>= used;
            count -= (int32_t)used;
            if (count < 0) {
                result = kStopInputEnded;
                break;
            }
            output[outputPos++] = (uint8_t)value;
            if (produced < kWindowSize)
                produced++;
            continue;
        }

        const LengthEntry le = kLengthTable.entry[(bits >> 1) & 0x7F];
        unsigned used = 1 + le.bits;
        unsigned length = le.base + ((unsigned)(bits >> used) & ((1u << le.extra) - 1));
        used += le.extra;
        if (length == kEndLength) {
            bits >>= used;
            count -= (int32_t)used;
            result = count < 0 ? kStopInputEnded : kStopEndMarker;
            break;
        }
        unsigned index = (unsigned)(bits >> used) & 0xFF;
        unsigned high = kDistanceTable.symbol[index];
        used += kDistanceTable.bits[index];
        unsigned b = length == 2 ? 2 : lowBits;
        unsigned distance = (high << b) + ((unsigned)(bits >> used) & ((1u << b) - 1)) + 1;
        used += b;
        bits >>= used;
        count -= (int32_t)used;
        if (count < 0 || distance > produced) {
            result = count < 0 ? kStopInputEnded : kStopBadDistance;
            break;
        }

        uint8_t *to = output + outputPos;
        const uint8_t *from = to - distance;
        if (distance >= 8) {
            for (unsigned i = 0; i < length; i += 8)
                memcpy(to + i, from + i, 8);
        } else if (distance == 1) {
            memset(to, *from, length);
        } else {
            for (unsigned i = 0; i < length; ++i)
                to[i] = from[i];
        }
        outputPos += length;
        produced = produced + length < kWindowSize ? produced + length : kWindowSize;
    }
    s->bitBuffer = bits;
    s->bitCount = count;
    s->outputPos = outputPos;
    s->produced = produced;
    return result;
}

}  // namespace

unsigned int explode(VIMPLODE_READ read, VIMPLODE_WRITE write, char *work, void *param)
{
    uintptr_t aligned = ((uintptr_t)work + alignof(EXPLODESTATE) - 1) & ~(uintptr_t)(alignof(EXPLODESTATE) - 1);
    EXPLODESTATE *s = (EXPLODESTATE *)aligned;
    s->read = read;
    s->write = write;
    s->param = param;
    s->bitBuffer = 0;
    s->bitCount = 0;
    s->inputPos = 0;
    s->inputEnd = 0;
    s->inputDone = 0;
    s->outputPos = 0;
    s->flushedPos = 0;
    s->produced = 0;

    unsigned int want = kInputSize;
    unsigned int got = read((char *)s->input, &want, param);
    if (got > kInputSize)
        got = kInputSize;
    if (got <= 4)
        return VIMPLODE_RESULT_BAD_DATA;
    s->inputEnd = got;

    unsigned mode = s->input[0];
    if (mode != VIMPLODE_MODE_BINARY && mode != VIMPLODE_MODE_ASCII)
        return VIMPLODE_RESULT_BAD_MODE;
    s->lowBits = s->input[1];
    if (s->lowBits < 4 || s->lowBits > 6)
        return VIMPLODE_RESULT_BAD_DICTIONARY;
    s->inputPos = 2;

    unsigned stop = ExplodeRun(s, mode);
    ExplodeFlush(s);
    return stop == kStopEndMarker ? VIMPLODE_RESULT_OK : VIMPLODE_RESULT_ABORTED;
}
