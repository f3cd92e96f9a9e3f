// comp_roundtrip.cpp -- fuzz target: implode / explode and Huffman encode /
// decode on any data must give the data back.  The first byte picks the
// literal mode, dictionary size and Huffman type.
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

// Packs the input after the first byte with implode and unpacks it with explode, then does the
// same with the Huffman pair, aborting on any difference. Both decoders write into one buffer,
// which is compared before its reuse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char implodeWork[VIMPLODE_IMPLODE_WORK_SIZE];
    static char explodeWork[VIMPLODE_EXPLODE_WORK_SIZE];
    if (size < 1)
        return 0;
    // The fields share bits: 0x0B gives mode 1, dictionary 1024 << (5 % 3) = 4096 and type 1.
    unsigned int mode = data[0] & 1;
    unsigned int dict = 1024u << ((data[0] >> 1) % 3);
    DWORD type = (data[0] >> 3) % 9;
    const BYTE *input = data + 1;
    DWORD inputLength = (DWORD)(size - 1);

    // Implode has to succeed here, so there is room for data that grows when packed.
    std::vector<BYTE> packed(inputLength * 2 + 64);
    CURSORREC in = {packed.data(), 0, (DWORD)packed.size(), input, 0, inputLength};
    if (implode(VCompReadInput, VCompWriteOutput, implodeWork, &in, &mode, &dict) != VIMPLODE_RESULT_OK)
        abort();
    // The spare byte lets a decoder that writes one byte too many show up as a wrong length.
    std::vector<BYTE> back(inputLength + 1);
    CURSORREC out = {back.data(), 0, (DWORD)back.size(), packed.data(), 0, in.outputPos};
    unsigned result = explode(VCompReadInput, VCompWriteOutput, explodeWork, &out);
    // For empty input explode still runs, but its result is not checked.
    if (inputLength != 0 && (result != VIMPLODE_RESULT_OK || out.outputPos != inputLength ||
                             memcmp(back.data(), input, inputLength) != 0))
        abort();

    std::vector<BYTE> coded(inputLength * 8 + 64);
    DWORD codedLength = (DWORD)coded.size();
    DWORD t = type;
    VCompHuffmanCompress(coded.data(), &codedLength, input, inputLength, &t, 0);
    DWORD decodedLength = inputLength + 1;
    VCompHuffmanDecompress(back.data(), &decodedLength, coded.data(), codedLength);
    if (decodedLength != inputLength || memcmp(back.data(), input, inputLength) != 0)
        abort();
    return 0;
}
