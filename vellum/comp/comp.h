/*
 * comp.h -- the compression module (VComp): the per-sector method mask and
 * its dispatcher, and the methods behind it: adaptive Huffman over bytes,
 * ADPCM for 16-bit wave data (one or two channels) and the implode stream.
 *
 * A compressed sector is one mask byte naming the methods applied, then
 * their output.  VCompDecompress undoes the methods in the fixed order
 * implode, Huffman, ADPCM stereo, ADPCM mono; VCompCompress applies them in
 * the reverse order, for the tools that write archives (the library itself
 * never compresses).  docs/compression.md describes every format.
 */
#ifndef VELLUM_COMP_COMP_H
#define VELLUM_COMP_COMP_H

#include "vellum/os/types.h"

/* Method mask bits. */
#define VCOMP_HUFFMAN 0x01
#define VCOMP_IMPLODE 0x08
#define VCOMP_ADPCM_MONO 0x40
#define VCOMP_ADPCM_STEREO 0x80
#define VCOMP_METHODS (VCOMP_HUFFMAN | VCOMP_IMPLODE | VCOMP_ADPCM_MONO | VCOMP_ADPCM_STEREO)

/* Compression type values the methods hand on to each other. */
#define VCOMP_TYPE_ASCII 2          /* Huffman text table; implode in ASCII mode */

/*
 * Expands one compressed sector.  *length holds the destination's capacity
 * on entry and the bytes produced on success.  A source exactly as long as
 * the capacity is stored and copied unchanged.  FALSE with last error 87
 * for a zero source length, a null buffer or a capacity below the source
 * length; FALSE without an error code for a mask with a bit outside
 * VCOMP_METHODS (nothing is written then).  Damaged data does not fail the
 * call: it yields what the methods produced, never more than the capacity.
 */
BOOL VCompDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength);

/*
 * Builds one compressed sector: the mask byte, then the source with the
 * methods of mask applied in table order (ADPCM mono, ADPCM stereo,
 * Huffman, implode).  type starts the type hand-over (the Huffman table for
 * a chain without ADPCM; VCOMP_TYPE_ASCII also selects implode's ASCII
 * mode); level is the ADPCM level.  *length holds the capacity on entry and
 * the sector's size on success.  FALSE with 87 for bad arguments or a mask
 * outside VCOMP_METHODS, with 122 (ERROR_INSUFFICIENT_BUFFER) when the
 * result does not fit, or when a stage that a later method takes as input is
 * longer than the source (expansion gives every stage only the sector's
 * size).  Whether a result that is not smaller than the source
 * is worth storing is the caller's decision.
 */
BOOL VCompCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                   DWORD mask, DWORD type, DWORD level);

/*
 * The method operations.  Decompress: (destination, in/out length: capacity
 * in, bytes produced out, source, source length); they report nothing and
 * produce what they can from bad input.  Compress: the same plus the in/out
 * compression type and the level.
 */
typedef void (*VCOMP_DECOMPRESS)(void *dest, DWORD *length, const void *source, DWORD sourceLength);
typedef void (*VCOMP_COMPRESS)(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                               DWORD *type, DWORD level);

void VCompHuffmanDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompHuffmanCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level);

void VCompAdpcmDecompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompAdpcmDecompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompAdpcmCompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                            DWORD *type, DWORD level);
void VCompAdpcmCompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                              DWORD *type, DWORD level);

void VCompExplodeDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompImplodeCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level);

/*
 * ADPCM core.  Decode returns the bytes written, never more than capacity.
 * Encode returns the bytes written, or a count above capacity when the
 * block did not fit.  shift is 4, 5 or 6.
 */
DWORD VCompAdpcmDecode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                       DWORD channels);
DWORD VCompAdpcmEncode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                       DWORD channels, DWORD shift);

/* The shift for an ADPCM level; stores the matching Huffman type in *type. */
DWORD VCompAdpcmLevel(DWORD level, DWORD *type);

/*
 * The implode method's cursor over a source and a destination, handed to
 * implode and explode as the callbacks' parameter.
 */
typedef struct CURSORREC {
    BYTE *dest;             /* destination */
    DWORD outputPos;        /* bytes written so far */
    DWORD capacity;         /* destination capacity */
    const BYTE *source;     /* source */
    DWORD inputPos;         /* bytes read so far */
    DWORD sourceLength;     /* source length */
} CURSORREC;

/* Read callback: copies min(*wanted, bytes left) source bytes into buffer. */
unsigned int VCompReadInput(char *buffer, unsigned int *wanted, void *cursor);
/* Write callback: copies min(*count, room left); output beyond is dropped. */
void VCompWriteOutput(char *buffer, unsigned int *count, void *cursor);

#endif /* VELLUM_COMP_COMP_H */
