/*
 * implode.h -- the implode stream codec: implode (encoder) and explode
 * (decoder) with pull and push callbacks and a caller-supplied work area.
 *
 * Stream: two header bytes (literal mode 0 binary / 1 ASCII, then the
 * dictionary size code 4, 5 or 6 for 1024, 2048 or 4096 bytes), then an
 * LSB-first bit stream of literals and matches over fixed Huffman codes,
 * closed by an end marker.  docs/compression.md describes the format and
 * these two operations in full.
 *
 * Neither operation allocates: all working state lives in the work area the
 * caller passes (any alignment), so one work area serves one call at a time.
 * The read callback is asked for up to *size bytes and returns how many it
 * placed in the buffer, 0 at the end of the input; it may deliver fewer than
 * asked (pieces).  The write callback is given *size bytes to take.
 */
#ifndef VELLUM_COMP_IMPLODE_H
#define VELLUM_COMP_IMPLODE_H

/* Work area sizes in bytes. */
#define VIMPLODE_EXPLODE_WORK_SIZE 12596
#define VIMPLODE_IMPLODE_WORK_SIZE 36312

/* Literal modes (header byte 0). */
#define VIMPLODE_MODE_BINARY 0
#define VIMPLODE_MODE_ASCII 1

/* Results of implode and explode. */
#define VIMPLODE_RESULT_OK 0                 /* done; for explode: end marker read */
#define VIMPLODE_RESULT_BAD_DICTIONARY 1     /* dictionary size (code) not valid */
#define VIMPLODE_RESULT_BAD_MODE 2           /* literal mode not 0 or 1 */
#define VIMPLODE_RESULT_BAD_DATA 3           /* explode: first read gave 4 bytes or fewer */
#define VIMPLODE_RESULT_ABORTED 4            /* explode: damaged or cut stream */

typedef unsigned int (*VIMPLODE_READ)(char *buffer, unsigned int *size, void *param);
typedef void (*VIMPLODE_WRITE)(char *buffer, unsigned int *size, void *param);

/*
 * Decodes one stream from read to write.  Result: VIMPLODE_RESULT_OK when the
 * end marker was read; BAD_DATA when the first read delivered 4 bytes or
 * fewer (nothing is decoded then); BAD_MODE for a header byte 0 other than 0
 * or 1 (checked first), else BAD_DICTIONARY for a header byte 1 other than
 * 4, 5 or 6; ABORTED when the input ends before the end marker or a match
 * reaches back before the first byte.  Every literal and match decoded in
 * full before a failure has been written; nothing after the end marker is
 * used.  work: VIMPLODE_EXPLODE_WORK_SIZE bytes of the caller's, used for
 * this call only.  No allocation, no last error; param goes to the
 * callbacks as it is.
 */
unsigned int explode(VIMPLODE_READ read, VIMPLODE_WRITE write, char *work, void *param);

/*
 * Encodes everything read delivers until it returns 0 into one stream for
 * write.  *mode: VIMPLODE_MODE_BINARY or VIMPLODE_MODE_ASCII; *dictSize:
 * 1024, 2048 or 4096.  Result: OK, BAD_MODE (checked first) or
 * BAD_DICTIONARY; on a bad argument nothing is read or written.  *mode and
 * *dictSize are not changed.  work: VIMPLODE_IMPLODE_WORK_SIZE bytes of the
 * caller's, used for this call only.  The stream depends only on the
 * input bytes and the two arguments, not on how read cuts them into
 * pieces.  No allocation, no last error.
 */
unsigned int implode(VIMPLODE_READ read, VIMPLODE_WRITE write, char *work, void *param,
                     unsigned int *mode, unsigned int *dictSize);

#endif /* VELLUM_COMP_IMPLODE_H */
