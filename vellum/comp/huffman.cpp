/*
 * huffman.cpp -- the adaptive Huffman codec (method VCOMP_HUFFMAN).
 *
 * Format notes:
 * - byte 0 is the type (0 to 8), which picks the initial weights; type 0
 *   is fully adaptive (every coded byte raises its weight), types 1 to 8
 *   change only when an escape adds a byte value;
 * - then a bit stream, LSB first: each symbol is its current code, the path
 *   from the root to its leaf, root level first, 0 for an inner node's first
 *   child; an escape (257) is followed by the new byte value as 8 raw bits;
 *   the end code (256) closes the stream, zero bits fill its last byte.
 *
 * Both sides keep the same tree: after each symbol they apply the same
 * increments (a new byte value gets two: one inside AddSymbol, one right
 * after it).  The tree and every buffer live in the operation's frame.
 */
#include "vellum/comp/huffman.h"

#include <string.h>

namespace {

HUFFNODE *NewNode(HUFFTREE *tree, DWORD value, DWORD weight)
{
    HUFFNODE *node = &tree->pool[tree->used++];
    node->prev = NULL;
    node->next = NULL;
    node->value = value;
    node->weight = weight;
    node->parent = NULL;
    node->child = NULL;
    node->second = NULL;
    node->block = NULL;
    return node;
}

HUFFBLOCK *NewBlock(HUFFTREE *tree, HUFFNODE *last)
{
    HUFFBLOCK *block = tree->freeBlocks;
    tree->freeBlocks = block->nextFree;
    block->last = last;
    return block;
}

void FreeBlock(HUFFTREE *tree, HUFFBLOCK *block)
{
    block->nextFree = tree->freeBlocks;
    tree->freeBlocks = block;
}

/* Gives a node just placed in front of `next` its block: next's when both
 * weigh the same, a new one otherwise. */
void JoinBlockBefore(HUFFTREE *tree, HUFFNODE *node, HUFFNODE *next)
{
    node->block = (next != NULL && next->weight == node->weight) ? next->block : NewBlock(tree, node);
}

void PushHead(HUFFTREE *tree, HUFFNODE *node)
{
    node->prev = NULL;
    node->next = tree->head;
    if (tree->head)
        tree->head->prev = node;
    else
        tree->tail = node;
    tree->head = node;
}

void AppendTail(HUFFTREE *tree, HUFFNODE *node)
{
    node->next = NULL;
    node->prev = tree->tail;
    if (tree->tail)
        tree->tail->next = node;
    else
        tree->head = node;
    tree->tail = node;
}

void Unlink(HUFFTREE *tree, HUFFNODE *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        tree->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        tree->tail = node->prev;
    node->prev = node->next = NULL;
}

void InsertBefore(HUFFTREE *tree, HUFFNODE *node, HUFFNODE *before)
{
    node->next = before;
    node->prev = before->prev;
    if (before->prev)
        before->prev->next = node;
    else
        tree->head = node;
    before->prev = node;
}

/* The placing rule of the initial build: a node at least as heavy as any so
 * far goes behind all others; any other goes in front of the first node,
 * from start on, that is at least as heavy. */
void Place(HUFFTREE *tree, HUFFNODE *node, HUFFNODE *start, DWORD *greatest)
{
    AppendTail(tree, node);
    if (node->weight >= *greatest) {
        *greatest = node->weight;
        return;
    }
    for (HUFFNODE *x = start; x != NULL && x != node; x = x->next) {
        if (x->weight >= node->weight) {
            Unlink(tree, node);
            InsertBefore(tree, node, x);
            return;
        }
    }
}

/* Trades the list places and parents of a and b, where a stands before b. */
void TradePlaces(HUFFTREE *tree, HUFFNODE *a, HUFFNODE *b)
{
    HUFFNODE *ap = a->prev, *an = a->next, *bp = b->prev, *bn = b->next;
    if (an == b) {
        b->prev = ap;
        b->next = a;
        a->prev = b;
        a->next = bn;
        if (ap) ap->next = b; else tree->head = b;
        if (bn) bn->prev = a; else tree->tail = a;
    } else {
        b->prev = ap;
        b->next = an;
        an->prev = b;
        if (ap) ap->next = b; else tree->head = b;
        a->prev = bp;
        a->next = bn;
        bp->next = a;
        if (bn) bn->prev = a; else tree->tail = a;
    }
    HUFFNODE *pa = a->parent, *pb = b->parent;
    BOOL aFirst = pa != NULL && pa->child == a;
    BOOL bFirst = pb != NULL && pb->child == b;
    BOOL aSecond = pa != NULL && pa->second == a;
    BOOL bSecond = pb != NULL && pb->second == b;
    a->parent = pb;
    b->parent = pa;
    if (aFirst)
        pa->child = b;
    if (bFirst)
        pb->child = a;
    if (aSecond)
        pa->second = b;
    if (bSecond)
        pb->second = a;
}

void NewGeneration(HUFFTREE *tree)
{
    if (++tree->generation == 0) {
        /* After 2^32 changes old entries could look valid again. */
        memset(tree->quick, 0, sizeof(tree->quick));
        tree->generation = 1;
    }
}

/* ---- bit output ------------------------------------------------------ */

struct BITOUTPUT {
    BYTE *dest;
    DWORD capacity;
    DWORD pos;
    uint64_t bits;
    unsigned count;
};

inline void PutBits(BITOUTPUT *out, uint32_t value, unsigned count)
{
    out->bits |= (uint64_t)value << out->count;
    out->count += count;
    while (out->count >= 8) {
        if (out->pos < out->capacity)
            out->dest[out->pos++] = (BYTE)out->bits;
        out->bits >>= 8;
        out->count -= 8;
    }
}

void PutCode(BITOUTPUT *out, const HUFFNODE *leaf)
{
    /* Walking up yields the code leaf level first; each word gathers 32
     * levels with the shallowest at bit 0, and the words go out from the
     * root down. */
    uint32_t words[(VCOMP_HUFFMAN_POOL + 31) / 32];
    unsigned full = 0;
    uint32_t acc = 0;
    unsigned count = 0;
    for (const HUFFNODE *node = leaf; node->parent != NULL; node = node->parent) {
        acc = (acc << 1) | (node->parent->child != node ? 1u : 0u);
        if (++count == 32) {
            words[full++] = acc;
            acc = 0;
            count = 0;
        }
    }
    if (count != 0)
        PutBits(out, acc, count);
    while (full != 0)
        PutBits(out, words[--full], 32);
}

/* ---- bit input ------------------------------------------------------- */

struct BITINPUT {
    const BYTE *source;
    DWORD length;
    DWORD pos;          /* next source byte not yet in bits */
    uint64_t bits;      /* next stream bits, first at bit 0 */
    int avail;          /* bits held, zero bits past the source's end included */
    int padding;        /* how many of them lie past the end */
};

inline void Refill(BITINPUT *in)
{
    if (in->avail > 56)
        return;
    if (in->length - in->pos >= 8) {
        uint64_t v;
        memcpy(&v, in->source + in->pos, 8);
        in->bits |= v << in->avail;
        in->pos += (63 - in->avail) >> 3;
        in->avail |= 56;
        return;
    }
    while (in->avail <= 56) {
        if (in->pos < in->length)
            in->bits |= (uint64_t)in->source[in->pos++] << in->avail;
        else
            in->padding += 8;
        in->avail += 8;
    }
}

inline void Consume(BITINPUT *in, unsigned count)
{
    in->bits >>= count;
    in->avail -= (int)count;
}

/* TRUE once a symbol used bits past the source's end. */
inline BOOL Overrun(const BITINPUT *in)
{
    return in->avail < in->padding;
}

/* One step down: the first child for a 0 bit, the second for a 1, chosen
 * by a mask: the bits of a code are too random for a branch to guess. */
inline const HUFFNODE *StepDown(const HUFFNODE *node, uint64_t bits)
{
    const HUFFNODE *first = node->child;
    uintptr_t second = (uintptr_t)node->second;
    uintptr_t take = (uintptr_t)0 - (uintptr_t)(bits & 1);
    return (const HUFFNODE *)(((uintptr_t)first & ~take) | (second & take));
}

/* Follows the stream's bits from `node` down to a leaf. */
inline const HUFFNODE *WalkToLeaf(const HUFFNODE *node, BITINPUT *in)
{
    while (node->child != NULL) {
        if (in->avail == 0)
            Refill(in);
        node = StepDown(node, in->bits);
        Consume(in, 1);
    }
    return node;
}

/* Decodes one symbol; the quick table caches the first QUICK_BITS bits of
 * codes.  The adaptive tree changes shape after almost every symbol, so
 * there the table would be filled only to be dropped: its codes are walked. */
DWORD DecodeSymbol(HUFFTREE *tree, BITINPUT *in)
{
    Refill(in);
    if (tree->adaptive)
        return WalkToLeaf(tree->tail, in)->value;
    const unsigned quickBits = VCOMP_HUFFMAN_QUICK_BITS;
    unsigned index = (unsigned)in->bits & ((1u << quickBits) - 1);
    HUFFQUICK *q = &tree->quick[index];
    if (q->generation == tree->generation) {
        if (q->length <= quickBits) {
            Consume(in, q->length);
            return q->target;
        }
        Consume(in, quickBits);
        return WalkToLeaf(&tree->pool[q->target], in)->value;
    }

    const HUFFNODE *node = tree->tail;
    const HUFFNODE *afterQuick = NULL;
    unsigned length = 0;
    while (node->child != NULL) {
        if (in->avail == 0)
            Refill(in);
        node = StepDown(node, in->bits);
        Consume(in, 1);
        if (++length == quickBits)
            afterQuick = node;
    }
    if (length <= quickBits) {
        for (unsigned i = index & ((1u << length) - 1); i < (1u << quickBits); i += 1u << length) {
            tree->quick[i].generation = tree->generation;
            tree->quick[i].length = (WORD)length;
            tree->quick[i].target = (WORD)node->value;
        }
    } else {
        q->generation = tree->generation;
        q->length = (WORD)length;
        q->target = (WORD)(afterQuick - tree->pool);
    }
    return node->value;
}

}  // namespace

void VCompHuffmanBuildTree(HUFFTREE *tree, DWORD type)
{
    DWORD t = type & 0xFF;
    const BYTE *weights = VCompHuffmanWeights + (t < VCOMP_HUFFMAN_TYPES ? t : 0) * VCOMP_HUFFMAN_WEIGHT_STRIDE;
    memset(tree->symbols, 0, sizeof(tree->symbols));
    memset(tree->quick, 0, sizeof(tree->quick));
    tree->adaptive = t == 0;
    tree->used = 0;
    tree->head = tree->tail = NULL;
    tree->freeBlocks = NULL;
    for (DWORD i = VCOMP_HUFFMAN_POOL; i-- != 0;) {
        tree->blocks[i].last = NULL;
        tree->blocks[i].nextFree = tree->freeBlocks;
        tree->freeBlocks = &tree->blocks[i];
    }

    /* The leaves go in by the placing rule.  The list stays ordered, so
     * "the first node at least as heavy" is the first node of the lightest
     * weight present at or above it: a bitmap of the weights present and
     * each weight's first node find it without walking the list. */
    DWORD greatest = 0;
    uint64_t present[4] = {0, 0, 0, 0};
    HUFFNODE *firstOfWeight[256];
    for (DWORD b = 0; b < 256; ++b) {
        DWORD w = weights[b];
        if (w == 0)
            continue;
        HUFFNODE *node = NewNode(tree, b, w);
        tree->symbols[b] = node;
        if (w >= greatest) {
            greatest = w;
            AppendTail(tree, node);
            if (!(present[w >> 6] & (1ull << (w & 63))))
                firstOfWeight[w] = node;
        } else {
            DWORD word = w >> 6;
            uint64_t bits = present[word] & (~0ull << (w & 63));
            while (bits == 0)
                bits = present[++word];
            HUFFNODE *before = firstOfWeight[word * 64 + (DWORD)__builtin_ctzll(bits)];
            InsertBefore(tree, node, before);
            firstOfWeight[w] = node;
        }
        present[w >> 6] |= 1ull << (w & 63);
    }
    HUFFNODE *end = NewNode(tree, VCOMP_HUFFMAN_END, 1);
    tree->symbols[VCOMP_HUFFMAN_END] = end;
    PushHead(tree, end);
    HUFFNODE *escape = NewNode(tree, VCOMP_HUFFMAN_ESCAPE, 1);
    tree->symbols[VCOMP_HUFFMAN_ESCAPE] = escape;
    PushHead(tree, escape);

    /* Pairs are taken along the ordered list, so parents come in order of
     * weight; each one's place is at or after the previous parent's while
     * that one waits unpaired, and the search starts there. */
    HUFFNODE *lastParent = NULL;
    for (HUFFNODE *a = tree->head; a->next != NULL;) {
        HUFFNODE *b = a->next;
        HUFFNODE *parent = NewNode(tree, 0, a->weight + b->weight);
        parent->child = a;
        parent->second = b;
        a->parent = parent;
        b->parent = parent;
        HUFFNODE *from = (lastParent != NULL && lastParent->parent == NULL) ? lastParent : b->next;
        Place(tree, parent, from, &greatest);
        lastParent = parent;
        a = b->next;
    }
    for (HUFFNODE *node = tree->tail; node != NULL; node = node->prev)
        JoinBlockBefore(tree, node, node->next);
    tree->generation = 1;
}

/*
 * Each node's weight goes up by one, from the node to the root.  A node
 * first trades places with the last node of its weight (its block's last),
 * so that the list stays ordered once it is one heavier; the block tells
 * that node at once, where a search along the list would take a step for
 * every node of the weight.
 */
void VCompHuffmanIncrement(HUFFTREE *tree, HUFFNODE *node)
{
    for (; node != NULL; node = node->parent) {
        HUFFBLOCK *block = node->block;
        HUFFNODE *last = block->last;
        if (last != node) {
            TradePlaces(tree, node, last);
            NewGeneration(tree);
        }
        /* The node now ends its block; it leaves it for the next weight.
         * A node alone in its weight keeps its block when no node has the
         * next weight: the common case costs no block traffic. */
        HUFFNODE *prev = node->prev;
        BOOL alone = prev == NULL || prev->block != block;
        if (!alone)
            block->last = prev;
        DWORD weight = ++node->weight;
        HUFFNODE *next = node->next;
        if (next != NULL && next->weight == weight) {
            node->block = next->block;
            if (alone)
                FreeBlock(tree, block);
        } else if (!alone) {
            node->block = NewBlock(tree, node);
        }
    }
}

BOOL VCompHuffmanAddSymbol(HUFFTREE *tree, DWORD b)
{
    HUFFNODE *head = tree->head;
    if (b > 255 || tree->symbols[b] != NULL || tree->used + 2 > VCOMP_HUFFMAN_POOL || head->child != NULL)
        return FALSE;
    HUFFNODE *moved = NewNode(tree, head->value, head->weight);
    moved->parent = head;
    tree->symbols[head->value] = moved;
    PushHead(tree, moved);
    JoinBlockBefore(tree, moved, moved->next);
    HUFFNODE *added = NewNode(tree, b, 0);
    added->parent = head;
    tree->symbols[b] = added;
    PushHead(tree, added);
    JoinBlockBefore(tree, added, added->next);
    head->child = added;
    head->second = moved;
    /* The old leaf's code now leads to an inner node: cached codes are stale. */
    NewGeneration(tree);
    VCompHuffmanIncrement(tree, added);
    return TRUE;
}

DWORD VCompHuffmanEncode(void *dest, DWORD capacity, const void *source, DWORD sourceLength, DWORD type)
{
    DWORD t = type & 0xFF;
    if (t >= VCOMP_HUFFMAN_TYPES)
        return 0;
    HUFFTREE tree;
    VCompHuffmanBuildTree(&tree, t);
    BITOUTPUT out = {(BYTE *)dest, capacity, 0, 0, 0};
    PutBits(&out, t, 8);

    const BYTE *src = (const BYTE *)source;
    for (DWORD i = 0; i < sourceLength; ++i) {
        DWORD b = src[i];
        HUFFNODE *leaf = tree.symbols[b];
        if (leaf != NULL) {
            PutCode(&out, leaf);
        } else {
            PutCode(&out, tree.symbols[VCOMP_HUFFMAN_ESCAPE]);
            PutBits(&out, b, 8);
            VCompHuffmanAddSymbol(&tree, b);
            if (!tree.adaptive)
                VCompHuffmanIncrement(&tree, tree.symbols[b]);
        }
        if (tree.adaptive)
            VCompHuffmanIncrement(&tree, tree.symbols[b]);
    }
    PutCode(&out, tree.symbols[VCOMP_HUFFMAN_END]);
    if (out.count != 0)
        PutBits(&out, 0, 8 - out.count);
    return out.pos;
}

DWORD VCompHuffmanDecode(void *dest, DWORD capacity, const void *source, DWORD sourceLength)
{
    if (capacity == 0)
        return 0;
    BITINPUT in = {(const BYTE *)source, sourceLength, 0, 0, 0, 0};
    Refill(&in);
    DWORD type = (DWORD)in.bits & 0xFF;
    Consume(&in, 8);
    if (Overrun(&in) || type >= VCOMP_HUFFMAN_TYPES)
        return 0;
    HUFFTREE tree;
    VCompHuffmanBuildTree(&tree, type);

    BYTE *out = (BYTE *)dest;
    DWORD written = 0;
    for (;;) {
        DWORD symbol = DecodeSymbol(&tree, &in);
        if (Overrun(&in))
            break;
        if (symbol == VCOMP_HUFFMAN_ESCAPE) {
            Refill(&in);
            DWORD b = (DWORD)in.bits & 0xFF;
            Consume(&in, 8);
            /* A damaged stream may escape a byte value that has a leaf. */
            if (Overrun(&in) || !VCompHuffmanAddSymbol(&tree, b))
                break;
            if (!tree.adaptive)
                VCompHuffmanIncrement(&tree, tree.symbols[b]);
            symbol = b;
        }
        if (symbol == VCOMP_HUFFMAN_END)
            break;
        out[written++] = (BYTE)symbol;
        if (written == capacity)
            break;
        if (tree.adaptive)
            VCompHuffmanIncrement(&tree, tree.symbols[symbol]);
    }
    return written;
}

void VCompHuffmanCompress(void *dest, DWORD *length, const void *source, DWORD sourceLength,
                          DWORD *type, DWORD level)
{
    *length = VCompHuffmanEncode(dest, *length, source, sourceLength, *type);
}

void VCompHuffmanDecompress(void *dest, DWORD *length, const void *source, DWORD sourceLength)
{
    *length = VCompHuffmanDecode(dest, *length, source, sourceLength);
}
