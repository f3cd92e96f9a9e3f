// comp_huffman.cpp -- fuzz target: the Huffman decoder on any bytes, the
// source in a block of its exact size (no slack behind it).
#include "vellum/comp/comp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    DWORD capacity = ((DWORD)data[0] << 8 | data[1]) * 2;
    std::vector<BYTE> source(data + 2, data + size);
    std::vector<BYTE> dest(capacity + 1);
    DWORD length = capacity;
    VCompHuffmanDecompress(dest.data(), &length, source.data(), (DWORD)source.size());
    if (length > capacity)
        abort();
    return 0;
}
