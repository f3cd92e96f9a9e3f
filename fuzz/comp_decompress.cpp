// comp_decompress.cpp -- fuzz target: the dispatcher on any sector, with
// the 4 bytes of slack behind it that the sector reader gives, in place and
// into a buffer of its own.
#include "vellum/comp/comp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    DWORD extra = ((DWORD)data[0] << 8 | data[1]) % 9000;
    DWORD sourceLength = (DWORD)(size - 2);
    DWORD capacity = sourceLength + extra;
    std::vector<BYTE> source(data + 2, data + size);
    source.resize(sourceLength + 4);
    std::vector<BYTE> dest(capacity);
    DWORD length = capacity;
    if (VCompDecompress(dest.data(), &length, source.data(), sourceLength) && length > capacity)
        abort();
    // In place: the sector at the start of the destination.
    std::vector<BYTE> buffer(capacity + 4);
    memcpy(buffer.data(), data + 2, sourceLength);
    length = capacity;
    if (VCompDecompress(buffer.data(), &length, buffer.data(), sourceLength) && length > capacity)
        abort();
    return 0;
}
