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

const WORD kNone = VCOMP_HUFFMAN_NONE;
const WORD kLeaf = VCOMP_HUFFMAN_LEAF;

/* ---- the initial build, on a linked list ------------------------------ */

/* The build places nodes by walking a list; it runs on linked nodes and
 * lays the finished list out as places at the end. */
struct BUILDNODE {
    BUILDNODE *prev;
    BUILDNODE *next;
    DWORD value;
    DWORD weight;
    BUILDNODE *parent;
    BUILDNODE *child;
    DWORD place;
};

struct BUILDLIST {
    BUILDNODE *head;
    BUILDNODE *tail;
    DWORD used;
    BUILDNODE pool[VCOMP_HUFFMAN_POOL];
};

BUILDNODE *NewNode(BUILDLIST *list, DWORD value, DWORD weight)
{
    BUILDNODE *node = &list->pool[list->used++];
    node->prev = NULL;
    node->next = NULL;
    node->value = value;
    node->weight = weight;
    node->parent = NULL;
    node->child = NULL;
    node->place = 0;
    return node;
}

void PushHead(BUILDLIST *list, BUILDNODE *node)
{
    node->prev = NULL;
    node->next = list->head;
    if (list->head)
        list->head->prev = node;
    else
        list->tail = node;
    list->head = node;
}

void AppendTail(BUILDLIST *list, BUILDNODE *node)
{
    node->next = NULL;
    node->prev = list->tail;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
}

void Unlink(BUILDLIST *list, BUILDNODE *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->prev = node->next = NULL;
}

void InsertBefore(BUILDLIST *list, BUILDNODE *node, BUILDNODE *before)
{
    node->next = before;
    node->prev = before->prev;
    if (before->prev)
        before->prev->next = node;
    else
        list->head = node;
    before->prev = node;
}

/* The placing rule of the initial build: a node at least as heavy as any so
 * far goes behind all others; any other goes in front of the first node,
 * from start on, that is at least as heavy. */
void Place(BUILDLIST *list, BUILDNODE *node, BUILDNODE *start, DWORD *greatest)
{
    AppendTail(list, node);
    if (node->weight >= *greatest) {
        *greatest = node->weight;
        return;
    }
    for (BUILDNODE *x = start; x != NULL && x != node; x = x->next) {
        if (x->weight >= node->weight) {
            Unlink(list, node);
            InsertBefore(list, node, x);
            return;
        }
    }
}

/* ---- places and blocks -------------------------------------------------- */

WORD NewBlock(HUFFTREE *tree, DWORD leader)
{
    WORD block = tree->freeBlocks[--tree->freeCount];
    tree->leader[block] = (WORD)leader;
    return block;
}

void FreeBlock(HUFFTREE *tree, WORD block)
{
    tree->freeBlocks[tree->freeCount++] = block;
}

/* Gives a place just filled behind (lighter than) place - 1 its block:
 * that place's when both weigh the same, a new one otherwise. */
void JoinBlockBehind(HUFFTREE *tree, DWORD place)
{
    tree->block[place] = (place != 0 && tree->weight[place - 1] == tree->weight[place])
                             ? tree->block[place - 1]
                             : NewBlock(tree, place);
}

/* Tells a child entry that now stands at `place`. */
inline void Attach(HUFFTREE *tree, DWORD place, WORD entry)
{
    if (entry & kLeaf) {
        tree->symbols[entry & ~kLeaf] = (WORD)place;
    } else {
        tree->parent[entry] = (WORD)place;
        tree->parent[entry - 1] = (WORD)place;
    }
}

/* Two nodes of one weight trade list places and parents: the places keep
 * their weight and parent, the contents change places. */
inline void TradePlaces(HUFFTREE *tree, DWORD a, DWORD b)
{
    WORD ca = tree->child[a], cb = tree->child[b];
    tree->child[a] = cb;
    tree->child[b] = ca;
    Attach(tree, a, cb);
    Attach(tree, b, ca);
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

void PutCode(BITOUTPUT *out, const HUFFTREE *tree, DWORD leaf)
{
    /* Walking up yields the code leaf level first; each word gathers 32
     * levels with the shallowest at bit 0, and the words go out from the
     * root down.  The second child stands one place before the first, so
     * the bit is the first child's place minus the node's. */
    uint32_t words[(VCOMP_HUFFMAN_POOL + 31) / 32];
    unsigned full = 0;
    uint32_t acc = 0;
    unsigned count = 0;
    for (DWORD place = leaf; place != 0;) {
        DWORD parent = tree->parent[place];
        acc = (acc << 1) | (uint32_t)(tree->child[parent] - place);
        place = parent;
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

/* Follows the stream's bits from `place` down to a leaf; returns its
 * symbol.  A 1 bit takes the second child, one place before the first. */
inline DWORD WalkToLeaf(const HUFFTREE *tree, DWORD place, BITINPUT *in)
{
    for (;;) {
        WORD entry = tree->child[place];
        if (entry & kLeaf)
            return entry & ~kLeaf;
        if (in->avail == 0)
            Refill(in);
        place = entry - (DWORD)(in->bits & 1);
        Consume(in, 1);
    }
}

/* Decodes one symbol; the quick table caches the first QUICK_BITS bits of
 * codes.  The adaptive tree changes shape after almost every symbol, so
 * there the table would be filled only to be dropped: its codes are walked. */
DWORD DecodeSymbol(HUFFTREE *tree, BITINPUT *in)
{
    Refill(in);
    if (tree->adaptive)
        return WalkToLeaf(tree, 0, in);
    const unsigned quickBits = VCOMP_HUFFMAN_QUICK_BITS;
    unsigned index = (unsigned)in->bits & ((1u << quickBits) - 1);
    HUFFQUICK *q = &tree->quick[index];
    if (q->generation == tree->generation) {
        if (q->length <= quickBits) {
            Consume(in, q->length);
            return q->target;
        }
        Consume(in, quickBits);
        return WalkToLeaf(tree, q->target, in);
    }

    DWORD place = 0;
    DWORD afterQuick = 0;
    unsigned length = 0;
    WORD entry;
    while (!((entry = tree->child[place]) & kLeaf)) {
        if (in->avail == 0)
            Refill(in);
        place = entry - (DWORD)(in->bits & 1);
        Consume(in, 1);
        if (++length == quickBits)
            afterQuick = place;
    }
    DWORD symbol = entry & ~kLeaf;
    if (length <= quickBits) {
        for (unsigned i = index & ((1u << length) - 1); i < (1u << quickBits); i += 1u << length) {
            tree->quick[i].generation = tree->generation;
            tree->quick[i].length = (WORD)length;
            tree->quick[i].target = (WORD)symbol;
        }
    } else {
        q->generation = tree->generation;
        q->length = (WORD)length;
        q->target = (WORD)afterQuick;
    }
    return symbol;
}

}  // namespace

void VCompHuffmanBuildTree(HUFFTREE *tree, DWORD type)
{
    DWORD t = type & 0xFF;
    const BYTE *weights = VCompHuffmanWeights + (t < VCOMP_HUFFMAN_TYPES ? t : 0) * VCOMP_HUFFMAN_WEIGHT_STRIDE;
    memset(tree->symbols, 0xFF, sizeof(tree->symbols));
    memset(tree->quick, 0, sizeof(tree->quick));
    tree->adaptive = t == 0;
    tree->freeCount = 0;
    for (DWORD i = VCOMP_HUFFMAN_POOL; i-- != 0;)
        tree->freeBlocks[tree->freeCount++] = (WORD)i;

    BUILDLIST list;
    list.head = list.tail = NULL;
    list.used = 0;

    /* The leaves go in by the placing rule.  The list stays ordered, so
     * "the first node at least as heavy" is the first node of the lightest
     * weight present at or above it: a bitmap of the weights present and
     * each weight's first node find it without walking the list. */
    DWORD greatest = 0;
    uint64_t present[4] = {0, 0, 0, 0};
    BUILDNODE *firstOfWeight[256];
    for (DWORD b = 0; b < 256; ++b) {
        DWORD w = weights[b];
        if (w == 0)
            continue;
        BUILDNODE *node = NewNode(&list, b, w);
        if (w >= greatest) {
            greatest = w;
            AppendTail(&list, node);
            if (!(present[w >> 6] & (1ull << (w & 63))))
                firstOfWeight[w] = node;
        } else {
            DWORD word = w >> 6;
            uint64_t bits = present[word] & (~0ull << (w & 63));
            while (bits == 0)
                bits = present[++word];
            BUILDNODE *before = firstOfWeight[word * 64 + (DWORD)__builtin_ctzll(bits)];
            InsertBefore(&list, node, before);
            firstOfWeight[w] = node;
        }
        present[w >> 6] |= 1ull << (w & 63);
    }
    PushHead(&list, NewNode(&list, VCOMP_HUFFMAN_END, 1));
    PushHead(&list, NewNode(&list, VCOMP_HUFFMAN_ESCAPE, 1));

    /* Pairs are taken along the ordered list, so parents come in order of
     * weight; each one's place is at or after the previous parent's while
     * that one waits unpaired, and the search starts there. */
    BUILDNODE *lastParent = NULL;
    for (BUILDNODE *a = list.head; a->next != NULL;) {
        BUILDNODE *b = a->next;
        BUILDNODE *parent = NewNode(&list, 0, a->weight + b->weight);
        parent->child = a;
        a->parent = parent;
        b->parent = parent;
        BUILDNODE *from = (lastParent != NULL && lastParent->parent == NULL) ? lastParent : b->next;
        Place(&list, parent, from, &greatest);
        lastParent = parent;
        a = b->next;
    }

    /* The list laid out as places, the root first. */
    DWORD place = 0;
    for (BUILDNODE *node = list.tail; node != NULL; node = node->prev)
        node->place = place++;
    tree->used = place;
    for (BUILDNODE *node = list.tail; node != NULL; node = node->prev) {
        DWORD p = node->place;
        tree->weight[p] = node->weight;
        tree->parent[p] = node->parent != NULL ? (WORD)node->parent->place : kNone;
        if (node->child != NULL) {
            tree->child[p] = (WORD)node->child->place;
        } else {
            tree->child[p] = (WORD)(kLeaf | node->value);
            tree->symbols[node->value] = (WORD)p;
        }
        JoinBlockBehind(tree, p);
    }
    tree->weight[tree->used] = 0xFFFFFFFF;
    tree->generation = 1;
}

namespace {

/*
 * Each node's weight goes up by one, from the node to the root.  A node
 * first trades places with the first place of its weight (its block's
 * leader), so that the list stays ordered once it is one heavier; the
 * block tells that place at once, where a search along the list would take
 * a step for every node of the weight.  The parent is read after the trade:
 * it belongs to the place.  Inlined into the adaptive decoder's loop (the
 * call cost a few per cent there); the encoder, the escape paths and the
 * public form call it through VCompHuffmanIncrement (inlined into the
 * encoder, it made the encoder's loop 3 % slower).
 */
inline __attribute__((always_inline)) void Increment(HUFFTREE *tree, DWORD place)
{
    for (;;) {
        WORD block = tree->block[place];
        DWORD leader = tree->leader[block];
        if (leader != place) {
            TradePlaces(tree, place, leader);
            NewGeneration(tree);
            place = leader;
        }
        /* The place now leads its block; it leaves it for the next weight.
         * A place alone in its weight keeps its block when no place has the
         * next weight: the common case costs no block traffic.  The lighter
         * neighbour shares the block exactly when it weighs the same (the
         * place after the last in use holds a weight no node reaches), and
         * the weight is in hand already where the block would be a load. */
        DWORD weight = tree->weight[place];
        BOOL alone = tree->weight[place + 1] != weight;
        if (!alone)
            tree->leader[block] = (WORD)(place + 1);
        tree->weight[place] = ++weight;
        if (place == 0) {
            if (!alone)
                tree->block[0] = NewBlock(tree, 0);
            return;
        }
        if (tree->weight[place - 1] == weight) {
            tree->block[place] = tree->block[place - 1];
            if (alone)
                FreeBlock(tree, block);
        } else if (!alone) {
            tree->block[place] = NewBlock(tree, place);
        }
        place = tree->parent[place];
    }
}
}  // namespace

void VCompHuffmanIncrement(HUFFTREE *tree, DWORD place)
{
    Increment(tree, place);
}

BOOL VCompHuffmanAddSymbol(HUFFTREE *tree, DWORD b)
{
    if (b > 255 || tree->symbols[b] != kNone || tree->used + 2 > VCOMP_HUFFMAN_POOL)
        return FALSE;
    DWORD head = tree->used - 1;
    WORD entry = tree->child[head];
    if (!(entry & kLeaf))
        return FALSE;
    DWORD moved = tree->used, added = tree->used + 1;
    tree->used += 2;
    tree->child[moved] = entry;
    tree->weight[moved] = tree->weight[head];
    tree->parent[moved] = (WORD)head;
    tree->symbols[entry & ~kLeaf] = (WORD)moved;
    JoinBlockBehind(tree, moved);
    tree->child[added] = (WORD)(kLeaf | b);
    tree->weight[added] = 0;
    tree->parent[added] = (WORD)head;
    tree->symbols[b] = (WORD)added;
    JoinBlockBehind(tree, added);
    tree->weight[tree->used] = 0xFFFFFFFF;
    tree->child[head] = (WORD)added;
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
        DWORD leaf = tree.symbols[b];
        if (leaf != kNone) {
            PutCode(&out, &tree, leaf);
        } else {
            PutCode(&out, &tree, tree.symbols[VCOMP_HUFFMAN_ESCAPE]);
            PutBits(&out, b, 8);
            VCompHuffmanAddSymbol(&tree, b);
            if (!tree.adaptive)
                VCompHuffmanIncrement(&tree, tree.symbols[b]);
        }
        if (tree.adaptive)
            VCompHuffmanIncrement(&tree, tree.symbols[b]);
    }
    PutCode(&out, &tree, tree.symbols[VCOMP_HUFFMAN_END]);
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
            Increment(&tree, tree.symbols[symbol]);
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
