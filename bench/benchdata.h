// benchdata.h -- data the benchmarks share: text-like bytes (words with a
// sprinkle of noise) that the implode compressor shrinks about as it
// shrinks a game's text and tables.
#ifndef VELLUM_BENCH_BENCHDATA_H
#define VELLUM_BENCH_BENCHDATA_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

inline std::vector<uint8_t> TextLike(size_t size) {
    static const char words[] = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu ";
    std::vector<uint8_t> b(size);
    uint32_t x = 12345;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = (x >> 28) == 0 ? (uint8_t)(x >> 16) : (uint8_t)words[(i + (x >> 30)) % (sizeof(words) - 1)];
    }
    return b;
}

#endif
