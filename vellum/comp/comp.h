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
 * On TRUE the last error is left as it was.  dest and source stay the
 * caller's and may overlap; a scratch buffer of the capacity (tag VComp)
 * is taken for a chain of two or more methods, or for one whose output
 * would overlap its input, and freed before returning.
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
 * is worth storing is the caller's decision.  On FALSE dest and *length are
 * left as they were; on TRUE the last error is too.  The stages' buffers
 * (tag VComp) are freed before returning; dest stays the caller's.
 */
BOOL VCompCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                   DWORD mask, DWORD type, DWORD level);

/*
 * The method operations, the rows of the dispatcher's tables.  Decompress:
 * (destination, in/out length: capacity in, bytes produced out, source,
 * source length); they never write past the capacity, produce what they
 * can from bad input and report nothing: no result, the last error left as
 * it was.  Compress: the same plus the in/out compression type and the
 * level; output beyond the capacity is dropped, so a *length of the
 * capacity or more (ADPCM reports what it would have needed) means the
 * result may not have fitted.  Destination and source must not
 * overlap; both stay the caller's.
 */
typedef void (*VCOMP_DECOMPRESS)(void *dest, DWORD *length, const void *source, DWORD sourceLength);
typedef void (*VCOMP_COMPRESS)(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                               DWORD *type, DWORD level);

/* Huffman: decompress reads the type from the stream's first byte (0 for a
 * type above 8); compress takes the type from the low byte of *type
 * (nothing produced for one above 8) and ignores level. */
void VCompHuffmanDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompHuffmanCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level);

/* ADPCM of one or two channels of 16-bit samples: compress picks the shift
 * from level (VCompAdpcmLevel) and sets *type to the Huffman type that
 * suits its codes; decompress produces 0 bytes from a source below 2 bytes. */
void VCompAdpcmDecompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompAdpcmDecompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompAdpcmCompressMono(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                            DWORD *type, DWORD level);
void VCompAdpcmCompressStereo(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                              DWORD *type, DWORD level);

/* The implode stream: decompress takes a work area of
 * VIMPLODE_EXPLODE_WORK_SIZE bytes (tag VComp) for the call; compress one of
 * VIMPLODE_IMPLODE_WORK_SIZE, uses the ASCII mode when *type is
 * VCOMP_TYPE_ASCII, a dictionary of 1024, 2048 or 4096 bytes by the
 * source's size, sets *type to 0 and ignores level. */
void VCompExplodeDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength);
void VCompImplodeCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level);

/*
 * ADPCM core.  channels is 1 or 2.  Decode returns the bytes written, never
 * more than capacity; 0 for a channel count other than 1 or 2 or a source
 * below 2 bytes.  Encode returns the bytes written, or a count above
 * capacity when the block did not fit (nothing past capacity is written),
 * 0 for a bad channel count; shift is 4, 5 or 6 (others are clamped to 2
 * to 7).  Neither allocates nor sets the last error; the
 * buffers stay the caller's and must not overlap.
 */
DWORD VCompAdpcmDecode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                       DWORD channels);
DWORD VCompAdpcmEncode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                       DWORD channels, DWORD shift);

/* The shift for an ADPCM level (levels above 3 are taken as 0); stores the
 * matching Huffman type in *type.  No error is set. */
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

/* Read callback: copies min(*wanted, bytes left) source bytes into buffer
 * and returns that count (0 at the end); *wanted is not changed. */
unsigned int VCompReadInput(char *buffer, unsigned int *wanted, void *cursor);
/* Write callback: copies min(*count, room left) bytes to the destination;
 * output beyond is dropped; *count is not changed. */
void VCompWriteOutput(char *buffer, unsigned int *count, void *cursor);

#endif /* VELLUM_COMP_COMP_H */
