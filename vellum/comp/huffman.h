/*
 * huffman.h -- the adaptive Huffman codec's tree and bit streams (internal
 * to vellum/comp, and to its tests).
 *
 * The alphabet is the 256 byte values plus 256 (end of stream) and 257
 * (escape: a byte value not yet in the tree follows as 8 raw bits).  All
 * nodes of the tree stand in one list ordered by ascending weight, the root
 * last; the two children of an inner node stand next to each other, so the
 * first child is enough to find both; the decoder's walk keeps the second
 * too, to take either with one load.  Encoder and decoder apply the same
 * changes after every symbol, so the stream carries no tree.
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

extern const BYTE VCompHuffmanWeights[VCOMP_HUFFMAN_TYPES * VCOMP_HUFFMAN_WEIGHT_STRIDE];

struct HUFFBLOCK;

typedef struct HUFFNODE {
    struct HUFFNODE *prev;      /* weight list: lighter neighbour, NULL at the head */
    struct HUFFNODE *next;      /* weight list: heavier neighbour, NULL at the tail */
    DWORD value;                /* symbol of a leaf */
    DWORD weight;
    struct HUFFNODE *parent;    /* NULL for the root */
    struct HUFFNODE *child;     /* first child; NULL for a leaf */
    struct HUFFNODE *second;    /* second child (the first's list neighbour), kept for decoding */
    struct HUFFBLOCK *block;    /* the run of nodes of this weight */
} HUFFNODE;

/* The nodes of one weight stand together in the list; a block records the
 * last (heaviest-placed) of them, the node an increment trades places with. */
typedef struct HUFFBLOCK {
    HUFFNODE *last;
    struct HUFFBLOCK *nextFree;
} HUFFBLOCK;

/* An entry of the decoder's quick table, kept to 8 bytes so that a wide
 * table stays small and cheap to reset. */
typedef struct HUFFQUICK {
    DWORD generation;           /* valid while equal to the tree's */
    WORD length;                /* code length */
    WORD target;                /* codes of up to QUICK_BITS: the symbol; longer
                                   codes: the pool index of the node reached
                                   after QUICK_BITS bits */
} HUFFQUICK;

typedef struct HUFFTREE {
    BOOL adaptive;              /* type 0: every coded byte raises its weight */
    DWORD generation;           /* raised whenever the tree's shape changes */
    DWORD used;                 /* nodes handed out of the pool */
    HUFFNODE *head;             /* lightest node */
    HUFFNODE *tail;             /* heaviest node: the root */
    HUFFNODE *symbols[VCOMP_HUFFMAN_SYMBOLS];
    HUFFNODE pool[VCOMP_HUFFMAN_POOL];
    HUFFBLOCK blocks[VCOMP_HUFFMAN_POOL];
    HUFFBLOCK *freeBlocks;
    HUFFQUICK quick[1 << VCOMP_HUFFMAN_QUICK_BITS];
} HUFFTREE;

/* Builds the initial tree of a type (the low byte; 0 to 8). */
void VCompHuffmanBuildTree(HUFFTREE *tree, DWORD type);
/* Adds a leaf for byte value b; FALSE, changing nothing, when the pool has
 * no room or b already has a leaf. */
BOOL VCompHuffmanAddSymbol(HUFFTREE *tree, DWORD b);
/* Raises a node's weight and its ancestors', keeping the list ordered. */
void VCompHuffmanIncrement(HUFFTREE *tree, HUFFNODE *node);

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
