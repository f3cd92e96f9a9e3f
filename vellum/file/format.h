/*
 * format.h -- the stored layout of a VLA archive and the format's fixed
 * values.
 *
 * All numbers are little-endian.  Positions inside an archive are counted
 * from its header, which lies at a multiple of 512 bytes in its file.  The
 * records below are the stored forms, 32 and 16 bytes; they are read and
 * written field by field (VFileGet32 / VFilePut32), never by casting a
 * buffer, so that their layout never depends on the compiler.
 * docs/vla-format.md describes the whole format.
 */
#ifndef VELLUM_FILE_FORMAT_H
#define VELLUM_FILE_FORMAT_H

#include "vellum/os/types.h"
#include "vellum/str/hashconst.h"

/* Header: "VLA" 0x1A, then the fields at the offsets below. */
#define VFILE_MAGIC 0x1A414C56u         /* the four magic bytes read as one word */
#define VFILE_HEADER_SIZE 32            /* stored header size; the minimum */
#define VFILE_HEADER_ALIGN 512          /* the header lies at a multiple of this */
#define VFILE_HDR_MAGIC 0
#define VFILE_HDR_HEADER_SIZE 4
#define VFILE_HDR_ARCHIVE_SIZE 8
#define VFILE_HDR_VERSION 12            /* 16-bit */
#define VFILE_HDR_SECTOR_SHIFT 14       /* 16-bit: sector size = 512 << shift */
#define VFILE_HDR_HASH_POS 16
#define VFILE_HDR_BLOCK_POS 20
#define VFILE_HDR_HASH_COUNT 24
#define VFILE_HDR_BLOCK_COUNT 28
#define VFILE_MAX_SECTOR_SHIFT 15       /* largest sector: 16 MiB */

/* Hash table entry, 16 bytes. */
#define VFILE_HASH_ENTRY_SIZE 16
#define VFILE_HASH_CHECK_A 0
#define VFILE_HASH_CHECK_B 4
#define VFILE_HASH_LOCALE 8             /* 16-bit */
#define VFILE_HASH_PLATFORM 10          /* 8-bit */
#define VFILE_HASH_BLOCK 12
#define VFILE_BLOCK_INDEX_EMPTY 0xFFFFFFFFu   /* never held a file: ends a search */
#define VFILE_BLOCK_INDEX_DELETED 0xFFFFFFFEu /* held one once: passed over */

/* Block table entry, 16 bytes. */
#define VFILE_BLOCK_ENTRY_SIZE 16
#define VFILE_BLK_POSITION 0
#define VFILE_BLK_STORED_SIZE 4
#define VFILE_BLK_FILE_SIZE 8
#define VFILE_BLK_FLAGS 12

/* Block flags. */
#define VFILE_FLAG_EXISTS 0x80000000u
#define VFILE_FLAG_KEY_ADJUSTED 0x00020000u
#define VFILE_FLAG_ENCIPHERED 0x00010000u
#define VFILE_FLAG_COMPRESSION 0x0000FF00u     /* the compression byte */
#define VFILE_FLAG_IMPLODED 0x00000100u        /* compression byte 0x01 */
#define VFILE_FLAG_COMPRESSED 0x00000200u      /* compression byte 0x02: method mask */
#define VFILE_COMPRESSION_BYTE(flags) (((flags) >> 8) & 0xFFu)

/* Name hash kinds. */
#define VFILE_HASH_KIND_INDEX 0
#define VFILE_HASH_KIND_CHECK_A 1
#define VFILE_HASH_KIND_CHECK_B 2
#define VFILE_HASH_KIND_KEY 3

/*
 * The cipher table: five sub-tables of 256 values from a linear
 * congruential generator over the prime 2^32 - 5.  The multiplier is a
 * primitive root of that prime, so the generator runs through all p - 1
 * values that are not its fixed point before it repeats; the seed is not
 * the fixed point.
 */
#define VFILE_CIPHER_TABLE_SIZE 1280
#define VFILE_CIPHER_SEED 0xD1B9878Du
#define VFILE_CIPHER_MULTIPLIER 0x9443ED8Bu
#define VFILE_CIPHER_ADDEND 0xFB5C81E7u
#define VFILE_CIPHER_MODULUS 0xFFFFFFFBu

/*
 * The decipher key step: key = (key >> R) | ((~key << L) + C).  With
 * R + L = 32 and the low L bits of C clear, the step is a permutation of
 * the 32-bit keys (no bit gets stuck), and R = 13 is odd, so the bits
 * travel round all positions.
 */
#define VFILE_KEY_SHIFT_RIGHT 13
#define VFILE_KEY_SHIFT_LEFT 19
#define VFILE_KEY_ADDEND 0xBD580000u

/* The names whose key-kind hashes are the table keys. */
#define VFILE_HASH_TABLE_KEY_NAME "(name slots)"   /* 12 characters */
#define VFILE_BLOCK_TABLE_KEY_NAME "(file ranges)" /* 13 characters */

/* The attributes file. */
#define VFILE_ATTRIBUTES_NAME "(attributes)"
#define VFILE_ATTR_HAS_CRC 0x1u
#define VFILE_ATTR_HAS_TIME 0x2u
#define VFILE_ATTR_HEADER_SIZE 8

/* Little-endian access to stored fields at any alignment: the 32-bit or
 * 16-bit value at p, or the value stored at p. */
static inline DWORD VFileGet32(const void *p)
{
    const BYTE *b = (const BYTE *)p;
    return (DWORD)b[0] | ((DWORD)b[1] << 8) | ((DWORD)b[2] << 16) | ((DWORD)b[3] << 24);
}

static inline WORD VFileGet16(const void *p)
{
    const BYTE *b = (const BYTE *)p;
    return (WORD)(b[0] | (b[1] << 8));
}

static inline void VFilePut32(void *p, DWORD v)
{
    BYTE *b = (BYTE *)p;
    b[0] = (BYTE)v;
    b[1] = (BYTE)(v >> 8);
    b[2] = (BYTE)(v >> 16);
    b[3] = (BYTE)(v >> 24);
}

static inline void VFilePut16(void *p, WORD v)
{
    BYTE *b = (BYTE *)p;
    b[0] = (BYTE)v;
    b[1] = (BYTE)(v >> 8);
}

/*
 * The format's computations over a caller's cipher table, for the library
 * (which holds one table, cipher.cpp) and for tools that write archives.
 * They keep no state, allocate nothing, set no last error and may run on
 * any thread; `table` is one that VFileFillCipherTable filled.
 */

/* Fills `table`, VFILE_CIPHER_TABLE_SIZE values of the caller's, from the
 * format's generator. */
void VFileFillCipherTable(DWORD *table);

/*
 * VFileHashNameIn: the name hash of `kind` (VFILE_HASH_KIND_*, taken
 * modulo 4) of `name`, letters a to z folded to upper case, bytes taken
 * unsigned; NULL hashes as the empty name (VFILE_HASH_INIT_H).
 * VFileDecipherIn, below: deciphers the first length / 4 little-endian
 * words of `buffer` in place with `key`; the 0 to 3 bytes behind them are
 * left as they are.
 */
DWORD VFileHashNameIn(const DWORD *table, const char *name, DWORD kind);
/* The index, check-A and check-B hashes of a name at once, over the
 * format's cipher table; each equals VFileHashNameIn of its kind (NULL
 * hashes as the empty name).  No table need exist first: the rows they
 * read are the compiler's.  The portable form is the one taken where the
 * processor lacks the vector multiply. */
void VFileHashNameLookup(const char *name, DWORD *index, DWORD *checkA, DWORD *checkB);
void VFileHashNameLookupPortable(const char *name, DWORD *index, DWORD *checkA, DWORD *checkB);
void VFileDecipherIn(const DWORD *table, void *buffer, DWORD length, DWORD key);

/* The part of a name that its file key is made from: after the last ':'
 * and then after the last '\'.  A pointer into `name`. */
const char *VFileKeyNamePart(const char *name);

/* A file key adjusted for the key-adjusted flag: (key + relativePosition)
 * XOR fileSize when `flags` carry VFILE_FLAG_KEY_ADJUSTED, else key as it
 * is; relativePosition counts from the archive's header. */
DWORD VFileAdjustKey(DWORD key, DWORD relativePosition, DWORD fileSize, DWORD flags);

/* One step of the key of the decipher operation. */
static inline DWORD VFileNextKey(DWORD key)
{
    return (key >> VFILE_KEY_SHIFT_RIGHT) | ((~key << VFILE_KEY_SHIFT_LEFT) + VFILE_KEY_ADDEND);
}

#endif /* VELLUM_FILE_FORMAT_H */
