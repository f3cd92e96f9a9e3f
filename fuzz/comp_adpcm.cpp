// comp_adpcm.cpp -- fuzz target: the ADPCM decoder, mono and stereo, on
// any bytes with any capacity.
#include "vellum/comp/comp.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <vector>

// Feeds the same bytes to the mono and then the stereo decoder and aborts if either reports more
// output than the capacity it was given.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Big-endian, 0 to 19999: FF FF is 65535, which gives 5535.
    DWORD capacity = ((DWORD)data[0] << 8 | data[1]) % 20000;
    std::vector<BYTE> source(data + 2, data + size);
    std::vector<BYTE> dest(capacity);
    for (int stereo = 0; stereo <= 1; ++stereo) {
        // Set again for each decoder, which overwrites it with its output length.
        DWORD length = capacity;
        if (stereo)
            VCompAdpcmDecompressStereo(dest.data(), &length, source.data(), (DWORD)source.size());
        else
            VCompAdpcmDecompressMono(dest.data(), &length, source.data(), (DWORD)source.size());
        if (length > capacity)
            abort();
    }
    return 0;
}
