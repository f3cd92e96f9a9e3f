/*
 * huffman.h -- the adaptive Huffman codec's tree and bit streams (internal
 * to vellum/comp, and to its tests).
 *
 * The alphabet is the 256 byte values plus 256 (end of stream) and 257
 * (escape: a byte value not yet in the tree follows as 8 raw bits).  All
 * nodes of the tree stand in one list ordered by ascending weight, the root
 * last.  The list is kept as an array of places, the root at place 0 and the
 * lightest node at place used - 1, so a node's list neighbours are the
 * places beside it and a node trading places with another is a trade of the
 * two places' contents (a leaf's symbol, or an inner node's children).  The
 * two children of an inner node stand next to each other: the first (code
 * bit 0) at child[p], the second (code bit 1) at child[p] - 1.  Everything
 * is 16-bit place numbers, so the whole tree fits in a few kilobytes.
 * Encoder and decoder apply the same changes after every symbol, so the
 * stream carries no tree.
 */
#ifndef VELLUM_COMP_HUFFMAN_H
#define VELLUM_COMP_HUFFMAN_H

#include "vellum/comp/comp.h"

#define VCOMP_HUFFMAN_TYPES 9
#define VCOMP_HUFFMAN_WEIGHT_STRIDE 258
#define VCOMP_HUFFMAN_SYMBOLS 258
#define VCOMP_HUFFMAN_END 256
#define VCOMP_HUFFMAN_ESCAPE 257
#define VCOMP_HUFFMAN_POOL (2 * VCOMP_HUFFMAN_SYMBOLS - 1)
#define VCOMP_HUFFMAN_QUICK_BITS 10
#define VCOMP_HUFFMAN_NONE 0xFFFF   /* no place: a symbol without a leaf, the root's parent */
#define VCOMP_HUFFMAN_LEAF 0x8000   /* in child[]: the place holds a leaf of symbol (entry & 0x7FFF) */

extern const BYTE VCompHuffmanWeights[VCOMP_HUFFMAN_TYPES * VCOMP_HUFFMAN_WEIGHT_STRIDE];

/* An entry of the decoder's quick table, kept to 8 bytes so that a wide
 * table stays small and cheap to reset. */
typedef struct HUFFQUICK {
    DWORD generation;           /* valid while equal to the tree's */
    WORD length;                /* code length */
    WORD target;                /* codes of up to QUICK_BITS: the symbol; longer
                                   codes: the place reached after QUICK_BITS bits */
} HUFFQUICK;

/*
 * The nodes of one weight stand together in the list; a block records the
 * first place of its run (the heaviest-placed node of the weight), the
 * place an increment trades with.  Places keep their parents when contents
 * trade; what moves is the child entry.
 */
typedef struct HUFFTREE {
    BOOL adaptive;              /* type 0: every coded byte raises its weight */
    DWORD generation;           /* raised whenever the tree's shape changes */
    DWORD used;                 /* places in use */
    WORD symbols[VCOMP_HUFFMAN_SYMBOLS];   /* place of each symbol's leaf, or NONE */
    WORD child[VCOMP_HUFFMAN_POOL];        /* first child's place, or LEAF | symbol */
    WORD parent[VCOMP_HUFFMAN_POOL];       /* parent's place; NONE at place 0 */
    WORD block[VCOMP_HUFFMAN_POOL];        /* the block of the place's weight */
    DWORD weight[VCOMP_HUFFMAN_POOL + 1];  /* an impossible weight at used */
    WORD leader[VCOMP_HUFFMAN_POOL];       /* per block: its first place */
    WORD freeBlocks[VCOMP_HUFFMAN_POOL];   /* stack of unused block numbers */
    DWORD freeCount;
    HUFFQUICK quick[1 << VCOMP_HUFFMAN_QUICK_BITS];
} HUFFTREE;

/* Builds the initial tree of a type (the low byte; 0 to 8). */
void VCompHuffmanBuildTree(HUFFTREE *tree, DWORD type);
/* Adds a leaf for byte value b; FALSE, changing nothing, when the pool has
 * no room or b already has a leaf. */
BOOL VCompHuffmanAddSymbol(HUFFTREE *tree, DWORD b);
/* Raises the weight of the node at a place and its ancestors', keeping the
 * list ordered. */
void VCompHuffmanIncrement(HUFFTREE *tree, DWORD place);

/*
 * Encodes source as one stream of the given type (low byte 0 to 8) into
 * dest; bytes beyond capacity are dropped.  Returns the bytes written, at
 * most capacity; 0 for a type above 8.
 */
DWORD VCompHuffmanEncode(void *dest, DWORD capacity, const void *source, DWORD sourceLength,
                         DWORD type);
/*
 * Decodes one stream until its end code or until capacity bytes are out.
 * Reads nothing beyond source + sourceLength; a stream cut short ends where
 * its last whole symbol ends.  Returns the bytes written; 0 for a type byte
 * above 8.
 */
DWORD VCompHuffmanDecode(void *dest, DWORD capacity, const void *source, DWORD sourceLength);

#endif /* VELLUM_COMP_HUFFMAN_H */
