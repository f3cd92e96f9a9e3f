/*
 * heapfast.h -- the allocator's common paths, inline: taking a small block
 * (from a free list or the heap's top) and giving one back.  The manager's
 * public calls (mem.cpp) inline them so that an allocation or a free of a
 * small block costs no call beyond its lock; the rare parts (the best fit
 * over a list, a new heap, committing, merging, large blocks) stay out of
 * line in heap.cpp.  The heap's list lock is held throughout.
 */
#ifndef VELLUM_MEM_HEAPFAST_H
#define VELLUM_MEM_HEAPFAST_H

#include "vellum/mem/heap.h"

/*
 * The block size rule folded from the options when the manager initialises:
 * a request of at least g_vmemLargeFrom bytes is a large block (0 with
 * protect memory: every request), and a small block carries
 * g_vmemCheckBytes bytes of check word (2 with debug memory, else 0).
 */
extern DWORD g_vmemLargeFrom;
extern DWORD g_vmemCheckBytes;

/*
 * The out-of-line parts (heap.cpp).  A block of `size` bytes with `padding`
 * and the flags `flags` (large, check word) for a request of n bytes:
 * VMemAllocFromList takes it by the bounded best fit from free list `list`
 * (FALSE when none there is big enough, else TRUE with the caller's pointer
 * in *result, NULL when a large block's pages could not be had);
 * VMemAllocFromTopSlow takes it from the top when pages must be committed
 * for it or the heap is full (then from a new heap), NULL when no memory
 * could be had.
 */
BOOL VMemAllocFromList(HEAPREC *heap, DWORD list, DWORD n, DWORD size, DWORD padding, BYTE flags,
                       void **result);
void *VMemAllocFromTopSlow(HEAPREC *heap, DWORD n, DWORD size, DWORD padding, BYTE flags);
/* When the request's own list (class c) holds only blocks too small for it:
 * a block of a larger class, else merging when fragments are due, else the
 * top. */
void *VMemAllocNoFit(HEAPREC *heap, DWORD c, DWORD n, DWORD size, DWORD padding, BYTE flags);
void *VMemAllocLarge(HEAPREC *heap, BLOCKHEADER *placeholder, DWORD n);
void VMemFreeLarge(BLOCKHEADER *placeholder);

/* The empty-heap marks and the last heap that became empty (heaps.cpp), read
 * without a lock and so kept in relaxed atomics. */
extern BYTE g_vmemEmptyMarks[VMEM_LIST_COUNT];
extern HEAPREC *g_vmemLastEmptied;

/* The heads of the 256 heap lists (heaps.cpp), written with their lock held. */
extern VMEMADDR g_vmemLists[VMEM_LIST_COUNT];

/* An empty heap of at most this reservation (a first heap's) may stay
 * linked for its key's next allocation (VMemMarkHeapEmpty). */
#define VMEM_LINKED_MAX_RESERVE 0x10000u

/* VMemMarkHeapEmpty, with the common case inline: the only heap of its
 * list, a first heap keeping no more than its first commit step, stays. */
static inline void VMemHeapEmptied(HEAPREC *heap) {
    if (g_vmemLists[heap->listIndex] == VMemHeapBase(heap) && heap->next == 0 &&
        heap->committedSize <= heap->commitStep && heap->reservedSize <= VMEM_LINKED_MAX_RESERVE)
        return;
    VMemMarkHeapEmpty(heap);
}

/*
 * Whether the free lists are due for merging: 4 fragments at least, and
 * at least one for every 4 blocks in use.  Merging walks every block of
 * the heap, so in a heap of many blocks whose frees keep landing next to
 * free neighbours, merging at every fourth such free made the walk most of
 * an allocation's time; with the bar growing with the heap, the walk costs
 * a few blocks per free, while a heap of few blocks still merges at 4.
 */
#define VMEM_MERGE_FRAGMENTS 4u
#define VMEM_MERGE_BLOCKS_PER_FRAGMENT 4u
static inline BOOL VMemMergeDue(const HEAPREC *heap) {
    return heap->fragmentCount >= VMEM_MERGE_FRAGMENTS &&
           heap->fragmentCount >= heap->blockCount / VMEM_MERGE_BLOCKS_PER_FRAGMENT;
}

static inline void VMemWriteCheckWord(BLOCKHEADER *block) {
    BYTE *check = (BYTE *)block + block->size - block->padding - 2;
    check[0] = (BYTE)(VMEM_CHECK_WORD & 0xFF);
    check[1] = (BYTE)(VMEM_CHECK_WORD >> 8);
}

/* The end of every allocation: the block counted and its header (and
 * check word) written; a large block gets its pages. */
static inline void *VMemFinishBlock(HEAPREC *heap, BLOCKHEADER *block, DWORD n, DWORD size, DWORD padding,
                                    BYTE flags) {
    heap->blockCount++;
    BLOCKHEADER header;
    header.size = (WORD)size;
    header.padding = (BYTE)padding;
    header.flags = flags;
    header.signature = heap->signature;
    __builtin_memcpy(block, &header, sizeof header);
    if (flags & VMEM_BLOCK_CHECKED)
        VMemWriteCheckWord(block);
    if (__builtin_expect(flags & VMEM_BLOCK_LARGE, 0))
        return VMemAllocLarge(heap, block, n);
    return block + 1;
}

/*
 * The first block of bin i taken whole, for a request of its block size:
 * the block itself, its header still to be written (it keeps its bit for a
 * free block before it).
 */
static inline BLOCKHEADER *VMemTakeFromBin(HEAPREC *heap, DWORD i, BYTE *prevFree) {
    VMEMBINS *bins = VMemBinsOf(heap);
    BLOCKHEADER *block = (BLOCKHEADER *)(g_vmemArenaBase + bins->heads[i]);
    bins->heads[i] = block->signature;
    if (--bins->counts[i] == 0)
        heap->binMask &= ~(1u << i);
    *prevFree = block->flags & VMEM_BLOCK_PREV_FREE;
    return block;
}

/* VMemAllocBlock: the caller's pointer, or NULL when no memory could be
 * had. */
static inline void *VMemAllocBlockInline(HEAPREC *heap, DWORD n) {
    BOOL large = n >= g_vmemLargeFrom;
    DWORD checkBytes = large ? 0 : g_vmemCheckBytes;
    DWORD raw = (large ? 4 : n) + (DWORD)sizeof(BLOCKHEADER) + checkBytes;
    DWORD size = (raw + 7) & ~7u;
    DWORD padding = size - raw;
    BYTE flags = (BYTE)((large ? VMEM_BLOCK_LARGE : 0) | (checkBytes ? VMEM_BLOCK_CHECKED : 0));
    /* A freed block of exactly this size first. */
    if (size < VMEM_BINNED_BELOW && (heap->binMask & (1u << (size >> 3)))) {
        BYTE prevFree;
        BLOCKHEADER *block = VMemTakeFromBin(heap, size >> 3, &prevFree);
        return VMemFinishBlock(heap, block, n, size, padding, (BYTE)(flags | prevFree));
    }
    DWORD c = VMemSizeClass(size);
    if (__builtin_expect(heap->fragmentCount >= VMEM_MERGE_FRAGMENTS, 0) && heap->freeLists[c] == 0 &&
        VMemMergeDue(heap))
        VMemCoalesce(heap);

    /* The request's own class, else the first larger one that holds
     * anything, by the bounded best fit. */
    DWORD avail = heap->listMask >> c;
    if (avail) {
        void *result;
        if (VMemAllocFromList(heap, c + (DWORD)__builtin_ctz(avail), n, size, padding, flags, &result))
            return result;
        return VMemAllocNoFit(heap, c, n, size, padding, flags);
    }
    VMEMADDR top = heap->top;
    if (__builtin_expect(top - VMemHeapBase(heap) + size > heap->committedSize, 0))
        return VMemAllocFromTopSlow(heap, n, size, padding, flags);
    heap->top = top + size;
    return VMemFinishBlock(heap, (BLOCKHEADER *)(g_vmemArenaBase + top), n, size, padding, flags);
}

/* VMemFreeBlock past the large block's pages, with its flags as read: so
 * that a free that knows its block is small makes no call. */
static inline void VMemFreeBlockRestInline(HEAPREC *heap, BLOCKHEADER *block, BYTE flags) {
    heap->blockCount--;
    flags = (BYTE)(VMEM_BLOCK_FREE | (flags & VMEM_BLOCK_PREV_FREE));
    block->padding = 0;
    VMEMADDR at = (VMEMADDR)((uintptr_t)block - g_vmemArenaBase);
    DWORD size = block->size;
    VMEMADDR end = at + size;
    if (end != heap->top && size < VMEM_BINNED_BELOW && heap->blockCount != 0 &&
        heap->reservedSize <= VMEM_BINNED_MAX_RESERVE) {
        VMEMBINS *bins = VMemBinsOf(heap);
        DWORD i = size >> 3;
        if (bins->counts[i] < VMEM_BIN_DEPTH) {
            block->flags = (BYTE)(flags | VMEM_BLOCK_BINNED);
            block->signature = bins->heads[i];
            bins->heads[i] = at;
            bins->counts[i]++;
            heap->binMask |= 1u << i;
            return;
        }
    }
    block->flags = flags;
    if (end != heap->top) {
        BLOCKHEADER *behind = (BLOCKHEADER *)(g_vmemArenaBase + end);
        behind->flags |= VMEM_BLOCK_PREV_FREE;
        DWORD c = VMemSizeClass(block->size);
        block->signature = heap->freeLists[c];
        heap->freeLists[c] = at;
        heap->listMask |= 1u << c;
        if ((flags & VMEM_BLOCK_PREV_FREE) || (behind->flags & (VMEM_BLOCK_FREE | VMEM_BLOCK_BINNED)) == VMEM_BLOCK_FREE)
            heap->fragmentCount++;
    } else {
        /* Back to the unused end; a free block just before stays listed. */
        block->signature = 0;
        heap->top = at;
    }
    if (heap->blockCount == 0) {
        /* Reset: only the lists that hold anything need emptying. */
        heap->top = heap->firstBlock;
        for (DWORD mask = heap->listMask; mask; mask &= mask - 1)
            heap->freeLists[__builtin_ctz(mask)] = 0;
        heap->listMask = 0;
        heap->fragmentCount = 0;
        if (heap->binMask)
            VMemEmptyBins(heap);
        VMemHeapEmptied(heap);
    }
}

/* VMemFreeBlock. */
static inline void VMemFreeBlockInline(HEAPREC *heap, BLOCKHEADER *block) {
    BYTE flags = block->flags;
    if (__builtin_expect(flags & VMEM_BLOCK_LARGE, 0))
        VMemFreeLarge(block);
    VMemFreeBlockRestInline(heap, block, flags);
}

#endif /* VELLUM_MEM_HEAPFAST_H */
