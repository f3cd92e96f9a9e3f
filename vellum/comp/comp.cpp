/*
 * comp.cpp -- the compression dispatcher: the method tables, VCompDecompress
 * and VCompCompress, and the implode method's adapter to implode / explode.
 *
 * The order of the table rows is part of the sector format: compression
 * applies the rows from the first to the last, decompression undoes them
 * from the last to the first (implode, Huffman, ADPCM stereo, ADPCM mono).
 */
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/err/err.h"
#include "vellum/mem/mem.h"

#include <string.h>

namespace {

const char kTag[] = "VComp";

struct DECOMPRESSROW {
    DWORD mask;
    VCOMP_DECOMPRESS decompress;
};

struct COMPRESSROW {
    DWORD mask;
    VCOMP_COMPRESS compress;
};

const COMPRESSROW kCompressTable[4] = {
    {VCOMP_ADPCM_MONO, VCompAdpcmCompressMono},
    {VCOMP_ADPCM_STEREO, VCompAdpcmCompressStereo},
    {VCOMP_HUFFMAN, VCompHuffmanCompress},
    {VCOMP_IMPLODE, VCompImplodeCompress},
};

const DECOMPRESSROW kDecompressTable[4] = {
    {VCOMP_ADPCM_MONO, VCompAdpcmDecompressMono},
    {VCOMP_ADPCM_STEREO, VCompAdpcmDecompressStereo},
    {VCOMP_HUFFMAN, VCompHuffmanDecompress},
    {VCOMP_IMPLODE, VCompExplodeDecompress},
};

/* Whether two buffers, both taken at `length` bytes, share a byte. */
bool Overlaps(const void *a, const void *b, DWORD length)
{
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return length != 0 && x < y + length && y < x + length;
}

}  // namespace

unsigned int VCompReadInput(char *buffer, unsigned int *wanted, void *param)
{
    CURSORREC *cursor = (CURSORREC *)param;
    DWORD left = cursor->sourceLength - cursor->inputPos;
    DWORD count = *wanted < left ? *wanted : left;
    memcpy(buffer, cursor->source + cursor->inputPos, count);
    cursor->inputPos += count;
    return count;
}

void VCompWriteOutput(char *buffer, unsigned int *count, void *param)
{
    CURSORREC *cursor = (CURSORREC *)param;
    DWORD room = cursor->capacity - cursor->outputPos;
    DWORD n = *count < room ? *count : room;
    memcpy(cursor->dest + cursor->outputPos, buffer, n);
    cursor->outputPos += n;
}

void VCompExplodeDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength)
{
    char *work = (char *)VMemAlloc(VIMPLODE_EXPLODE_WORK_SIZE, kTag, __LINE__, 0);
    CURSORREC cursor = {(BYTE *)dest, 0, *length, (const BYTE *)source, 0, sourceLength};
    explode(VCompReadInput, VCompWriteOutput, work, &cursor);
    VMemFree(work, kTag, __LINE__, 0);
    *length = cursor.outputPos;
}

void VCompImplodeCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level)
{
    char *work = (char *)VMemAlloc(VIMPLODE_IMPLODE_WORK_SIZE, kTag, __LINE__, 0);
    unsigned int mode = *type == VCOMP_TYPE_ASCII ? VIMPLODE_MODE_ASCII : VIMPLODE_MODE_BINARY;
    unsigned int dictSize = sourceLength >= 3072 ? 4096 : sourceLength < 1536 ? 1024 : 2048;
    CURSORREC cursor = {(BYTE *)dest, 0, *length, (const BYTE *)source, 0, sourceLength};
    implode(VCompReadInput, VCompWriteOutput, work, &cursor, &mode, &dictSize);
    VMemFree(work, kTag, __LINE__, 0);
    *length = cursor.outputPos;
    *type = 0;
}

BOOL VCompDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength)
{
    if (sourceLength == 0 || dest == NULL || source == NULL || length == NULL || *length < sourceLength) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD capacity = *length;
    if (sourceLength == capacity) {
        if (dest != source)
            memmove(dest, source, capacity);
        return TRUE;
    }

    const DWORD mask = ((const BYTE *)source)[0];
    DWORD rest = mask;
    DWORD methods = 0;
    for (const DECOMPRESSROW &row : kDecompressTable) {
        if (mask & row.mask) {
            ++methods;
            rest &= ~row.mask;
        }
    }
    if (rest != 0)
        return FALSE;

    const BYTE *input = (const BYTE *)source + 1;
    DWORD inputLength = sourceLength - 1;
    BYTE *scratch = NULL;
    if (methods >= 2 || (methods == 1 && Overlaps(dest, input, inputLength)))
        scratch = (BYTE *)VMemAlloc(capacity, kTag, __LINE__, 0);

    /* The output alternates so that the last step writes into dest, unless
     * a buffer would overlap its own input. */
    DWORD remaining = methods;
    for (int i = 3; i >= 0; --i) {
        const DECOMPRESSROW &row = kDecompressTable[i];
        if ((mask & row.mask) == 0)
            continue;
        --remaining;
        BYTE *output = remaining % 2 == 0 ? (BYTE *)dest : scratch;
        if (Overlaps(output, input, inputLength))
            output = output == (BYTE *)dest ? scratch : (BYTE *)dest;
        DWORD produced = capacity;
        row.decompress(output, &produced, input, inputLength);
        input = output;
        inputLength = produced;
    }
    if (input != (const BYTE *)dest)
        memmove(dest, input, inputLength);
    *length = inputLength;
    if (scratch != NULL)
        VMemFree(scratch, kTag, __LINE__, 0);
    return TRUE;
}

BOOL VCompCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                   DWORD mask, DWORD type, DWORD level)
{
    /* Every step gets room for eight times its input (a Huffman code of a
     * rare byte in a table made for other data can take many bits), so a
     * step that fills it has not fitted. */
    if (dest == NULL || length == NULL || *length == 0 || source == NULL || sourceLength == 0 ||
        (mask & ~(DWORD)VCOMP_METHODS) != 0 || sourceLength > 0x10000000) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD room = 8 * sourceLength + 1024;
    BYTE *buffers[2] = {NULL, NULL};
    const BYTE *input = (const BYTE *)source;
    DWORD inputLength = sourceLength;
    BOOL fits = TRUE;
    DWORD pending = mask;
    for (const COMPRESSROW &row : kCompressTable) {
        if ((mask & row.mask) == 0)
            continue;
        pending &= ~row.mask;
        int which = input == buffers[0] ? 1 : 0;
        if (buffers[which] == NULL)
            buffers[which] = (BYTE *)VMemAlloc(room, kTag, __LINE__, 0);
        DWORD produced = room;
        row.compress(buffers[which], &produced, input, inputLength, &type, level);
        input = buffers[which];
        inputLength = produced;
        if (produced >= room) {
            fits = FALSE;
            break;
        }
        /* Expansion gives every step the sector's size as its capacity, so
         * a stage longer than the source could not be undone. */
        if (produced > sourceLength && pending != 0) {
            fits = FALSE;
            break;
        }
    }
    if (fits && inputLength + 1 <= *length) {
        memmove((BYTE *)dest + 1, input, inputLength);
        ((BYTE *)dest)[0] = (BYTE)mask;
        *length = inputLength + 1;
    } else {
        fits = FALSE;
    }
    for (BYTE *buffer : buffers)
        if (buffer != NULL)
            VMemFree(buffer, kTag, __LINE__, 0);
    if (!fits)
        VErrSetLastError(ERROR_INSUFFICIENT_BUFFER);
    return fits;
}
