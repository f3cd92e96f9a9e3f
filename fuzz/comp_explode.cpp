// comp_explode.cpp -- fuzz target: explode on any bytes, through the
// implode method's cursor callbacks, into a bounded destination.
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char work[VIMPLODE_EXPLODE_WORK_SIZE];
    // The first byte picks the capacity, so that cut output is reached too.
    if (size < 1)
        return 0;
    DWORD capacity = 64u << (data[0] % 11);
    std::vector<BYTE> dest(capacity);
    CURSORREC cursor = {dest.data(), 0, capacity, data + 1, 0, (DWORD)(size - 1)};
    unsigned result = explode(VCompReadInput, VCompWriteOutput, work, &cursor);
    if (result > VIMPLODE_RESULT_ABORTED || cursor.outputPos > capacity || cursor.inputPos > size - 1)
        abort();
    return 0;
}
