/*
 * implode_codes.h -- the three fixed Huffman codes of the implode stream
 * (literal, match length, distance high part), built at compile time from
 * their code lengths.  Internal to vellum/comp.
 *
 * Each code is given by its per-symbol code lengths alone: symbols sorted by
 * (length, value) get consecutive canonical codes, every bit is inverted and
 * the code goes out most significant bit first.  Encoder and decoder work
 * with the "writer value": the stream bits of a code read as an LSB-first
 * integer, which the LSB-first bit buffers emit and peek directly.  The
 * decoder's tables are indexed by the next 13, 7 or 8 stream bits; every
 * index whose low bits equal a symbol's writer value holds that symbol.
 */
#ifndef VELLUM_COMP_IMPLODE_CODES_H
#define VELLUM_COMP_IMPLODE_CODES_H

#include <stdint.h>

namespace vimplode {

/* Longest match and the length value that marks the end of the stream. */
constexpr unsigned kMinMatch = 2;
constexpr unsigned kMaxMatch = 518;
constexpr unsigned kEndLength = 519;

/* Match length symbols: first length of each range and its raw extra bits.
 * Symbol 0 is length 3 and symbol 1 length 2. */
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t kLengthBits[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};

/* Distance high part h = (distance - 1) >> low bits: 64 symbols. */
constexpr uint8_t kDistanceBits[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

/* Literal code of the ASCII mode, tuned for English text (space 4 bits). */
constexpr uint8_t kLiteralBits[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12,  8,  7, 12, 12,  7, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,
     4, 10,  8, 12, 10, 12, 10,  8,  7,  7,  8,  9,  7,  6,  7,  8,
     7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8, 12, 11,  7,  9, 11,
    12,  6,  7,  6,  6,  5,  7,  8,  8,  6, 11,  9,  6,  7,  6,  6,
     7, 11,  6,  6,  6,  7,  9,  8,  9,  9, 11,  8, 11,  9, 12,  8,
    12,  5,  6,  6,  6,  5,  6,  6,  6,  5, 11,  7,  5,  6,  5,  5,
     6, 10,  5,  5,  5,  5,  8,  7,  8,  8, 10, 11, 11, 12, 12, 12,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
};

template <unsigned N>
struct WriterValues {
    uint16_t value[N];
};

/* Canonical code from lengths, inverted and bit-reversed into writer values. */
template <unsigned N>
constexpr WriterValues<N> MakeWriterValues(const uint8_t (&bits)[N])
{
    WriterValues<N> out{};
    unsigned code = 0;
    unsigned prevBits = 0;
    bool first = true;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned sym = 0; sym < N; ++sym) {
            if (bits[sym] != len)
                continue;
            if (first) {
                code = 0;
                first = false;
            } else {
                code = (code + 1) << (len - prevBits);
            }
            prevBits = len;
            unsigned inverted = ~code & ((1u << len) - 1);
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i)
                reversed |= ((inverted >> i) & 1u) << (len - 1 - i);
            out.value[sym] = (uint16_t)reversed;
        }
    }
    return out;
}

constexpr WriterValues<16> kLengthCode = MakeWriterValues(kLengthBits);
constexpr WriterValues<64> kDistanceCode = MakeWriterValues(kDistanceBits);
constexpr WriterValues<256> kLiteralCode = MakeWriterValues(kLiteralBits);

/* Decoding table: for each index of `IndexBits` peeked bits, the symbol and
 * its code length. */
template <unsigned N, unsigned IndexBits>
struct DecodeTable {
    uint8_t symbol[1u << IndexBits];
    uint8_t bits[1u << IndexBits];
};

template <unsigned N, unsigned IndexBits>
constexpr DecodeTable<N, IndexBits> MakeDecodeTable(const uint8_t (&bits)[N],
                                                    const WriterValues<N> &codes)
{
    DecodeTable<N, IndexBits> table{};
    for (unsigned sym = 0; sym < N; ++sym)
        for (unsigned index = codes.value[sym]; index < (1u << IndexBits); index += 1u << bits[sym]) {
            table.symbol[index] = (uint8_t)sym;
            table.bits[index] = bits[sym];
        }
    return table;
}

}  // namespace vimplode

#endif /* VELLUM_COMP_IMPLODE_CODES_H */
