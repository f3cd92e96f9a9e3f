/*
 * implode.cpp -- the implode stream encoder.
 *
 * The input is pulled into a window that holds 4096 bytes of history, a
 * chunk of 1024 bytes and a lookahead of one longest match; when the
 * lookahead runs short the window slides by one chunk.  Matches are found
 * through hash chains over three bytes (positions are kept as offsets + 1
 * into the window, 0 meaning none, and rebased on every slide) and, for the
 * length-2 matches that the format allows up to distance 256, through a
 * table of the last place of each byte pair.  The codes are fixed, so every
 * literal and match has a known cost in bits: the positions are taken in
 * segments, and each segment is sent as its cheapest sequence of literals
 * and matches (a shortest path over the segment's positions).  Output bits
 * collect in a 64-bit buffer and go to the write callback in pieces of
 * 1024 bytes.
 *
 * The encoder only emits what the format allows: 2 <= length <= 518,
 * distance at most the bytes already encoded and at most the dictionary
 * size, and at most 256 for length 2.
 */
#include "vellum/comp/implode.h"
#include "vellum/comp/implode_codes.h"

#include <stdint.h>
#include <string.h>

namespace {

using namespace vimplode;

constexpr unsigned kHistory = 4096;
constexpr unsigned kChunk = 1024;
constexpr unsigned kWindowBytes = kHistory + kChunk + kMaxMatch;
constexpr unsigned kHash3Bits = 12;
constexpr unsigned kHash2Bits = 11;
constexpr unsigned kOutputSize = 1024;
constexpr unsigned kSegment = 768;        /* positions chosen together */
constexpr unsigned kMaxChain = 32;        /* candidates tried per position */
constexpr unsigned kMaxSteps = 32;        /* match lengths kept per position */
constexpr unsigned kNiceLength = 32;      /* a match this long ends the search; its inside is not tried */
constexpr unsigned kLength2MaxDistance = 256;

/* The encoder's state, all of it inside the caller's work area. */
struct IMPLODESTATE {
    VIMPLODE_READ read;
    VIMPLODE_WRITE write;
    void *param;
    uint64_t bitBuffer;            /* pending output bits, first at bit 0 */
    uint32_t bitCount;             /* pending bits, below 32 between calls */
    uint32_t outputPos;            /* bytes held in output */
    uint32_t windowEnd;            /* bytes held in window */
    uint32_t inputDone;            /* the read callback returned 0 */
    uint32_t mode;                 /* literal mode */
    uint32_t lowBits;              /* k */
    uint32_t dictSize;             /* 64 << k */
    uint16_t head3[1u << kHash3Bits];
    uint16_t head2[1u << kHash2Bits];
    uint16_t prev[kWindowBytes];   /* older position + 1 with the same three-byte hash */
    uint8_t window[kWindowBytes + 8];
    uint8_t output[kOutputSize + 8];
    uint16_t price[kSegment + 1];        /* cheapest bits from the segment's start */
    uint16_t edgeLength[kSegment + 1];   /* the step that reaches a position that cheaply: 1 literal */
    uint16_t edgeDistance[kSegment + 1];
};

struct MATCHSTEP {
    uint16_t length;
    uint16_t distance;
};

static_assert(sizeof(IMPLODESTATE) + alignof(IMPLODESTATE) - 1 <= VIMPLODE_IMPLODE_WORK_SIZE,
              "implode state must fit its work area");
static_assert(kWindowBytes < 0xFFFF, "window positions + 1 must fit 16 bits");
static_assert(kSegment * (1 + 13) < 0xFFFF, "a segment's cost in bits (at most 14 a byte) must fit 16 bits");

struct LengthSymbols {
    uint8_t symbol[kMaxMatch + 1];
};
constexpr LengthSymbols MakeLengthSymbols()
{
    LengthSymbols table{};
    for (unsigned sym = 0; sym < 16; ++sym) {
        unsigned last = kLengthBase[sym] + (1u << kLengthExtra[sym]) - 1;
        for (unsigned len = kLengthBase[sym]; len <= last && len <= kMaxMatch; ++len)
            table.symbol[len] = (uint8_t)sym;
    }
    return table;
}
constexpr LengthSymbols kLengthSymbols = MakeLengthSymbols();

/* Bits of a match's flag-free length part (code and extra bits) by length. */
struct LengthCosts {
    uint8_t bits[kMaxMatch + 1];
};
constexpr LengthCosts MakeLengthCosts()
{
    LengthCosts table{};
    for (unsigned len = kMinMatch; len <= kMaxMatch; ++len)
        table.bits[len] = (uint8_t)(kLengthBits[kLengthSymbols.symbol[len]] + kLengthExtra[kLengthSymbols.symbol[len]]);
    return table;
}
constexpr LengthCosts kLengthCost = MakeLengthCosts();

inline unsigned Hash3(const uint8_t *p)
{
    uint32_t v = ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
    return (v * 2654435761u) >> (32 - kHash3Bits);
}

inline unsigned Hash2(const uint8_t *p)
{
    uint32_t v = ((uint32_t)p[0] << 8) | p[1];
    return (v * 2654435761u) >> (32 - kHash2Bits);
}

void ImplodeFlush(IMPLODESTATE *s)
{
    unsigned int count = s->outputPos;
    if (count != 0)
        s->write((char *)s->output, &count, s->param);
    s->outputPos = 0;
}

inline void PutBits(IMPLODESTATE *s, uint32_t value, unsigned count)
{
    s->bitBuffer |= (uint64_t)value << s->bitCount;
    s->bitCount += count;
    if (s->bitCount >= 32) {
        uint32_t word = (uint32_t)s->bitBuffer;
        s->output[s->outputPos] = (uint8_t)word;
        s->output[s->outputPos + 1] = (uint8_t)(word >> 8);
        s->output[s->outputPos + 2] = (uint8_t)(word >> 16);
        s->output[s->outputPos + 3] = (uint8_t)(word >> 24);
        s->outputPos += 4;
        s->bitBuffer >>= 32;
        s->bitCount -= 32;
        if (s->outputPos >= kOutputSize)
            ImplodeFlush(s);
    }
}

inline void PutLiteral(IMPLODESTATE *s, unsigned value)
{
    if (s->mode == VIMPLODE_MODE_BINARY)
        PutBits(s, value << 1, 9);
    else
        PutBits(s, (uint32_t)kLiteralCode.value[value] << 1, 1u + kLiteralBits[value]);
}

inline void PutMatch(IMPLODESTATE *s, unsigned length, unsigned distance)
{
    unsigned sym = kLengthSymbols.symbol[length];
    PutBits(s, 1u | ((uint32_t)kLengthCode.value[sym] << 1), 1u + kLengthBits[sym]);
    if (kLengthExtra[sym] != 0)
        PutBits(s, length - kLengthBase[sym], kLengthExtra[sym]);
    unsigned b = length == 2 ? 2 : s->lowBits;
    unsigned high = (distance - 1) >> b;
    PutBits(s, kDistanceCode.value[high], kDistanceBits[high]);
    PutBits(s, (distance - 1) & ((1u << b) - 1), b);
}

inline unsigned LiteralCost(const IMPLODESTATE *s, unsigned value)
{
    return 1u + (s->mode == VIMPLODE_MODE_BINARY ? 8u : kLiteralBits[value]);
}

inline unsigned MatchCost(const IMPLODESTATE *s, unsigned length, unsigned distance)
{
    unsigned sym = kLengthSymbols.symbol[length];
    unsigned b = length == 2 ? 2 : s->lowBits;
    return 1u + kLengthBits[sym] + kLengthExtra[sym] + kDistanceBits[(distance - 1) >> b] + b;
}

inline void InsertPosition(IMPLODESTATE *s, uint32_t pos)
{
    if (pos + 2 < s->windowEnd) {
        unsigned h = Hash3(s->window + pos);
        s->prev[pos] = s->head3[h];
        s->head3[h] = (uint16_t)(pos + 1);
    }
    if (pos + 1 < s->windowEnd)
        s->head2[Hash2(s->window + pos)] = (uint16_t)(pos + 1);
}

inline void Rebase(uint16_t *table, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        table[i] = table[i] > kChunk ? (uint16_t)(table[i] - kChunk) : 0;
}

/* Fills the window up; slides it by one chunk first when it is full.
 * Returns the amount every position moved down. */
uint32_t ImplodeFill(IMPLODESTATE *s)
{
    uint32_t moved = 0;
    if (s->windowEnd == kWindowBytes) {
        memmove(s->window, s->window + kChunk, kWindowBytes - kChunk);
        memmove(s->prev, s->prev + kChunk, (kWindowBytes - kChunk) * sizeof(s->prev[0]));
        Rebase(s->prev, kWindowBytes - kChunk);
        Rebase(s->head3, 1u << kHash3Bits);
        Rebase(s->head2, 1u << kHash2Bits);
        s->windowEnd -= kChunk;
        moved = kChunk;
    }
    while (!s->inputDone && s->windowEnd < kWindowBytes) {
        unsigned int want = kWindowBytes - s->windowEnd;
        unsigned int got = s->read((char *)s->window + s->windowEnd, &want, s->param);
        if (got == 0) {
            s->inputDone = 1;
            break;
        }
        if (got > kWindowBytes - s->windowEnd)
            got = kWindowBytes - s->windowEnd;
        s->windowEnd += got;
    }
    return moved;
}

/* The matches at pos as a staircase: steps[k] is the longest length that
 * the k-th nearest useful distance reaches, lengths rising with k, so every
 * length from the step before + 1 up to steps[k].length is best taken at
 * steps[k].distance (the nearest, the cheapest: distance codes never get
 * shorter with distance).  Only lengths from 3 on; length 2 is taken apart.
 * Returns the number of steps. */
unsigned FindMatches(const IMPLODESTATE *s, uint32_t pos, unsigned maxLength, unsigned limit, MATCHSTEP *steps)
{
    const uint8_t *w = s->window;
    unsigned count = 0, best = 2;
    unsigned candidate = s->head3[Hash3(w + pos)];
    unsigned chain = kMaxChain;
    while (candidate != 0 && chain-- != 0) {
        uint32_t c = candidate - 1;
        unsigned distance = pos - c;
        if (distance > limit)
            break;
        if (w[c + best] == w[pos + best] && w[c] == w[pos] && w[c + 1] == w[pos + 1]) {
            unsigned len = 2;
            while (len < maxLength && w[c + len] == w[pos + len])
                ++len;
            if (len > best) {
                best = len;
                steps[count].length = (uint16_t)len;
                steps[count].distance = (uint16_t)distance;
                if (++count == kMaxSteps || len >= kNiceLength || len == maxLength)
                    break;
            }
        }
        candidate = s->prev[c];
    }
    return count;
}

/* The nearest earlier place of the pair at pos within reach of a length-2
 * match, or 0. */
unsigned FindPair(const IMPLODESTATE *s, uint32_t pos, unsigned limit)
{
    const uint8_t *w = s->window;
    unsigned candidate = s->head2[Hash2(w + pos)];
    if (candidate == 0)
        return 0;
    uint32_t c = candidate - 1;
    unsigned distance = pos - c;
    if (c >= pos || distance > limit || distance > kLength2MaxDistance || w[c] != w[pos] || w[c + 1] != w[pos + 1])
        return 0;
    return distance;
}

/*
 * Codes the positions from pos up to end (all inside the window, with the
 * history before pos) by the cheapest sequence of literals and matches
 * that stays inside [pos, end).  The codes are fixed, so the cost of each
 * choice in bits is exact: a shortest-path pass over the positions finds
 * the cheapest whole, then the path is walked back and sent.  Positions
 * inside a match of kNiceLength or more are not tried as starts (their
 * search would cost much and rarely gain).
 */
void ImplodeSegment(IMPLODESTATE *s, uint32_t pos, uint32_t end)
{
    const unsigned n = end - pos;
    uint16_t *price = s->price;
    uint16_t *edgeLength = s->edgeLength;
    uint16_t *edgeDistance = s->edgeDistance;
    price[0] = 0;
    for (unsigned j = 1; j <= n; ++j)
        price[j] = 0xFFFF;

    MATCHSTEP steps[kMaxSteps];
    unsigned skipUntil = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint32_t p = pos + i;
        if (i >= skipUntil) {
            const unsigned here = price[i];
            unsigned cost = here + LiteralCost(s, s->window[p]);
            if (cost < price[i + 1]) {
                price[i + 1] = (uint16_t)cost;
                edgeLength[i + 1] = 1;
            }
            unsigned limit = p < s->dictSize ? p : s->dictSize;
            unsigned maxLength = n - i < kMaxMatch ? n - i : kMaxMatch;
            if (maxLength >= 2 && p != 0) {
                unsigned pair = FindPair(s, p, limit);
                if (pair != 0) {
                    cost = here + MatchCost(s, 2, pair);
                    if (cost < price[i + 2]) {
                        price[i + 2] = (uint16_t)cost;
                        edgeLength[i + 2] = 2;
                        edgeDistance[i + 2] = (uint16_t)pair;
                    }
                }
            }
            if (maxLength >= 3 && p != 0) {
                unsigned count = FindMatches(s, p, maxLength, limit, steps);
                unsigned from = 3;
                for (unsigned k = 0; k < count; ++k) {
                    unsigned distance = steps[k].distance;
                    unsigned distanceCost = here + 1u + kDistanceBits[(distance - 1) >> s->lowBits] + s->lowBits;
                    for (unsigned len = from; len <= steps[k].length; ++len) {
                        cost = distanceCost + kLengthCost.bits[len];
                        if (cost < price[i + len]) {
                            price[i + len] = (uint16_t)cost;
                            edgeLength[i + len] = (uint16_t)len;
                            edgeDistance[i + len] = (uint16_t)distance;
                        }
                    }
                    from = steps[k].length + 1u;
                }
                if (count != 0 && steps[count - 1].length >= kNiceLength)
                    skipUntil = i + steps[count - 1].length;
            }
        }
        InsertPosition(s, p);
    }

    /* Walk back from the end; each start keeps the length of the step that
     * leaves it (in price, no longer needed), the distance stays with the
     * step's end. */
    for (unsigned j = n; j != 0;) {
        unsigned len = edgeLength[j];
        j -= len;
        price[j] = (uint16_t)len;
    }
    for (unsigned i = 0; i < n;) {
        unsigned len = price[i];
        if (len == 1)
            PutLiteral(s, s->window[pos + i]);
        else
            PutMatch(s, len, edgeDistance[i + len]);
        i += len;
    }
}

void ImplodeRun(IMPLODESTATE *s)
{
    /* Every byte in front of pos is history the decoder has: until the
     * first slide that is all input so far, after it more than any
     * dictionary.  A segment ends where the lookahead of a longest match
     * would run past the window, or at the end of the input. */
    uint32_t pos = 0;
    for (;;) {
        if (s->windowEnd - pos < kMaxMatch && !s->inputDone)
            pos -= ImplodeFill(s);
        if (pos >= s->windowEnd)
            break;
        uint32_t end = s->inputDone ? s->windowEnd : s->windowEnd - kMaxMatch + 1;
        if (end - pos > kSegment)
            end = pos + kSegment;
        ImplodeSegment(s, pos, end);
        pos = end;
    }
}

}  // namespace

unsigned int implode(VIMPLODE_READ read, VIMPLODE_WRITE write, char *work, void *param,
                     unsigned int *mode, unsigned int *dictSize)
{
    if (*mode != VIMPLODE_MODE_BINARY && *mode != VIMPLODE_MODE_ASCII)
        return VIMPLODE_RESULT_BAD_MODE;
    unsigned lowBits;
    switch (*dictSize) {
    case 1024: lowBits = 4; break;
    case 2048: lowBits = 5; break;
    case 4096: lowBits = 6; break;
    default: return VIMPLODE_RESULT_BAD_DICTIONARY;
    }

    uintptr_t aligned = ((uintptr_t)work + alignof(IMPLODESTATE) - 1) & ~(uintptr_t)(alignof(IMPLODESTATE) - 1);
    IMPLODESTATE *s = (IMPLODESTATE *)aligned;
    s->read = read;
    s->write = write;
    s->param = param;
    s->bitBuffer = 0;
    s->bitCount = 0;
    s->outputPos = 0;
    s->windowEnd = 0;
    s->inputDone = 0;
    s->mode = *mode;
    s->lowBits = lowBits;
    s->dictSize = *dictSize;
    memset(s->head3, 0, sizeof(s->head3));
    memset(s->head2, 0, sizeof(s->head2));

    s->output[s->outputPos++] = (uint8_t)*mode;
    s->output[s->outputPos++] = (uint8_t)lowBits;
    /* The bit stream starts on a fresh byte: the header bytes go out as
     * they are and bits are counted from the third byte on. */
    ImplodeRun(s);

    PutBits(s, 1u | (0xFFu << 8), 16);   /* flag, length symbol 15 (all zero bits), extra 255 */
    while (s->bitCount > 0) {
        s->output[s->outputPos++] = (uint8_t)s->bitBuffer;
        s->bitBuffer >>= 8;
        s->bitCount = s->bitCount > 8 ? s->bitCount - 8 : 0;
    }
    ImplodeFlush(s);
    return VIMPLODE_RESULT_OK;
}
