/*
 * heap.cpp -- the allocator inside one heap: the block size rule, nine
 * size classes with a bounded best fit, splitting, freeing back to the lists
 * or to the heap's unused end, lazy merging, large blocks in pages of their
 * own, and resizing in place.  Every call runs with the lock of the heap's
 * list held (mem.cpp).
 *
 * Blocks lie back to back from the heap's first block up to its top; the
 * bytes from the top to the committed size are committed but unused.  Free
 * blocks are kept in singly linked lists, one per size class, linked through
 * the signature field of their headers.
 */
#include "vellum/mem/heap.h"

#include "vellum/os/memory.h"
#include "vellum/str/str.h"

#define BEST_FIT_FIRST_THRESHOLD 16u
#define BEST_FIT_THRESHOLD_STEP 4u
#define COALESCE_FRAGMENTS 4u
#define SPLIT_MIN_REST 16u
#define LARGE_HEADER_SIZE 16u
#define LARGE_CONTENT 4u /* the placeholder holds the caller's pointer */

static DWORD s_pageSize;

DWORD VMemPageSize(void) {
    DWORD page = __atomic_load_n(&s_pageSize, __ATOMIC_RELAXED);
    if (page == 0) {
        DWORD system = VOsGetPageSize();
        page = 1;
        while (page < system)
            page <<= 1;
        __atomic_store_n(&s_pageSize, page, __ATOMIC_RELAXED);
    }
    return page;
}

static inline VMEMADDR AddrOf(const BLOCKHEADER *block) {
    return VMemAddr(block);
}
static inline VMEMADDR EndOf(const BLOCKHEADER *block) {
    return VMemAddr(block) + block->size;
}
static inline BOOL IsFree(const BLOCKHEADER *block) {
    return (block->flags & VMEM_BLOCK_FREE) != 0;
}

static void PushFree(HEAPREC *heap, BLOCKHEADER *block) {
    DWORD c = VMemSizeClass(block->size);
    block->signature = heap->freeLists[c];
    heap->freeLists[c] = AddrOf(block);
    heap->listMask |= 1u << c;
}

static void WriteCheckWord(BLOCKHEADER *block) {
    BYTE *check = (BYTE *)block + block->size - block->padding - 2;
    check[0] = (BYTE)(VMEM_CHECK_WORD & 0xFF);
    check[1] = (BYTE)(VMEM_CHECK_WORD >> 8);
}

/* Writes size, padding and the check-word flag of a block in use, keeping
 * its other flags, and its check word when it has one. */
static void RewriteHeader(BLOCKHEADER *block, DWORD size, DWORD padding, BOOL check) {
    block->size = (WORD)size;
    block->padding = (BYTE)padding;
    block->flags = (BYTE)((block->flags & ~VMEM_BLOCK_CHECKED) | (check ? VMEM_BLOCK_CHECKED : 0));
    if (check)
        WriteCheckWord(block);
}

BOOL VMemCommit(HVHEAP heap, DWORD endOffset) {
    DWORD need = endOffset - heap->committedSize;
    DWORD n = (need + heap->commitStep - 1) / heap->commitStep * heap->commitStep;
    if (heap->committedSize + n > heap->reservedSize || heap->committedSize + n < heap->committedSize)
        n = heap->reservedSize - heap->committedSize;
    BYTE *at = (BYTE *)heap + heap->committedSize;
    if (VOsVirtualAlloc(at, n, MEM_COMMIT, PAGE_READWRITE) == NULL)
        return FALSE;
    heap->committedSize += n;
    VMemCountRegion(0, (LONG)n);
    return TRUE;
}

void VMemSplitBlock(HVHEAP heap, BLOCKHEADER *block, DWORD *size, DWORD *padding) {
    if (EndOf(block) == heap->top) {
        heap->top = AddrOf(block) + *size;
        return;
    }
    DWORD rest = block->size - *size;
    if (rest >= SPLIT_MIN_REST) {
        BLOCKHEADER *remainder = VMemBlockAt(AddrOf(block) + *size);
        remainder->size = (WORD)rest;
        remainder->padding = 0;
        remainder->flags = VMEM_BLOCK_FREE;
        PushFree(heap, remainder);
    } else {
        VMemBlockAt(EndOf(block))->flags &= (BYTE)~VMEM_BLOCK_PREV_FREE;
        *size += rest;
        *padding += rest;
    }
}

/* Large block placement: pages of its own, directly after a 16-byte large
 * header, with its placeholder in the heap. */
static __attribute__((noinline)) void *AllocLarge(HEAPREC *heap, BLOCKHEADER *placeholder, DWORD n) {
    DWORD *content = (DWORD *)(placeholder + 1);
    *content = 0;
    DWORD page = VMemPageSize();
    DWORD total = n + LARGE_HEADER_SIZE;
    DWORD pre = 0;
    BYTE *region;
    if (g_vmemProtectMemory) {
        /* The block ends exactly at a page end; the page behind it stays
         * reserved and inaccessible. */
        pre = (page - total % page) % page;
        region = (BYTE *)VOsVirtualAlloc(NULL, total + pre + 4, MEM_RESERVE, PAGE_NOACCESS);
        if (region != NULL && VOsVirtualAlloc(region, total + pre, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VOsVirtualFree(region, 0, MEM_RELEASE);
            region = NULL;
        }
    } else {
        if (g_vmemDebugMemory)
            pre = (page - total % page) & (page - 4); /* within 3 bytes of a page end */
        region = (BYTE *)VOsVirtualAlloc(NULL, total + pre, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    if (region == NULL) {
        VMemFreeBlock(heap, placeholder);
        return NULL;
    }
    VMemCountRegion(1, (LONG)((total + pre + page - 1) / page * page));
    LARGEHEADER large;
    large.requestedSize = n;
    large.placeholder = AddrOf(placeholder);
    large.units = (WORD)((n + 0xFFFFu) >> 16);
    large.padding = 0;
    large.flags = VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT;
    large.signature = heap->signature;
    void *ptr = region + pre + LARGE_HEADER_SIZE;
    VMemStoreLargeHeader(ptr, &large);
    *content = VMemAddr(ptr);
    return ptr;
}

/*
 * The bounded best fit over one free list: the block taken out of it (split
 * to the request), or NULL when none is big enough.  *prevFree gets the
 * block's 0x10 bit.
 */
static __attribute__((noinline)) BLOCKHEADER *TakeFromList(HEAPREC *heap, DWORD list, DWORD *size,
                                                            DWORD *padding, BYTE *prevFree) {
    VMEMADDR *bestLink = NULL;
    DWORD bestDiff = 0x7FFFFFFFu;
    DWORD threshold = BEST_FIT_FIRST_THRESHOLD;
    for (VMEMADDR *link = &heap->freeLists[list]; *link; link = &VMemBlockAt(*link)->signature) {
        DWORD diff = (DWORD)VMemBlockAt(*link)->size - *size; /* too small: huge */
        if (diff < bestDiff) {
            bestLink = link;
            bestDiff = diff;
            if (diff < threshold)
                break;
            threshold += BEST_FIT_THRESHOLD_STEP;
        }
    }
    if (bestLink == NULL)
        return NULL;
    BLOCKHEADER *block = VMemBlockAt(*bestLink);
    *bestLink = block->signature;
    if (heap->freeLists[list] == 0)
        heap->listMask &= ~(1u << list);
    *prevFree = block->flags & VMEM_BLOCK_PREV_FREE;
    if (heap->fragmentCount > 0 &&
        (*prevFree || (EndOf(block) != heap->top && IsFree(VMemBlockAt(EndOf(block))))))
        heap->fragmentCount--;
    VMemSplitBlock(heap, block, size, padding);
    return block;
}

/*
 * A full heap: a new heap for the same tag, twice the size (the same once
 * it is 256 MiB), committing in eighths, linked in before this one so that
 * later requests use it.  NULL when even it could not hold the block.
 */
static __attribute__((noinline)) HEAPREC *NextHeap(HEAPREC *heap, DWORD size) {
    DWORD reserve = heap->reservedSize >= 0x10000000u ? heap->reservedSize : heap->reservedSize * 2;
    heap = VMemCreateHeap(heap->tagText, heap->line, heap->key, heap->listIndex, reserve / 8,
                          reserve / 8, reserve);
    if (heap->top - VMemHeapBase(heap) + size > heap->reservedSize)
        return NULL;
    return heap;
}

void *VMemAllocBlock(HVHEAP heap, DWORD n) {
    BOOL large, check;
    DWORD size, padding;
    VMemBlockSize(n, &large, &check, &size, &padding);
    DWORD c = VMemSizeClass(size);
    if (heap->fragmentCount >= COALESCE_FRAGMENTS && heap->freeLists[c] == 0)
        VMemCoalesce(heap);

    /* One list only: the request's own class, else the first larger one
     * that holds anything. */
    BLOCKHEADER *block = NULL;
    BYTE prevFree = 0;
    DWORD avail = heap->listMask >> c;
    if (avail)
        block = TakeFromList(heap, c + (DWORD)__builtin_ctz(avail), &size, &padding, &prevFree);

    if (block == NULL) {
        if (heap->top - VMemHeapBase(heap) + size > heap->reservedSize) {
            heap = NextHeap(heap, size);
            if (heap == NULL)
                return NULL;
        }
        DWORD end = heap->top - VMemHeapBase(heap) + size;
        if (end > heap->committedSize && !VMemCommit(heap, end))
            return NULL;
        block = VMemBlockAt(heap->top);
        heap->top += size;
    }

    heap->blockCount++;
    block->size = (WORD)size;
    block->padding = (BYTE)padding;
    block->flags = (BYTE)(prevFree | (large ? VMEM_BLOCK_LARGE : 0) | (check ? VMEM_BLOCK_CHECKED : 0));
    block->signature = heap->signature;
    if (check)
        WriteCheckWord(block);
    if (!large)
        return block + 1;
    return AllocLarge(heap, block, n);
}

/* Releases the pages of the large block a placeholder stands for. */
static __attribute__((noinline)) void FreeLarge(BLOCKHEADER *placeholder) {
    VMEMADDR ptr = *(DWORD *)(placeholder + 1);
    if (ptr == 0)
        return;
    DWORD page = VMemPageSize();
    DWORD requested = VMemLoadLargeHeader(VMemAt(ptr)).requestedSize;
    VMEMADDR base = (ptr - LARGE_HEADER_SIZE) & ~(page - 1);
    DWORD committed = (ptr + requested - base + page - 1) / page * page;
    VOsVirtualFree(VMemAt(base), 0, MEM_RELEASE);
    VMemCountRegion(-1, -(LONG)committed);
}

void VMemFreeBlock(HVHEAP heap, BLOCKHEADER *block) {
    if (block->flags & VMEM_BLOCK_LARGE)
        FreeLarge(block);
    heap->blockCount--;
    block->padding = 0;
    block->flags = (BYTE)(VMEM_BLOCK_FREE | (block->flags & VMEM_BLOCK_PREV_FREE));
    if (EndOf(block) != heap->top) {
        BLOCKHEADER *behind = VMemBlockAt(EndOf(block));
        behind->flags |= VMEM_BLOCK_PREV_FREE;
        PushFree(heap, block);
        if ((block->flags & VMEM_BLOCK_PREV_FREE) || IsFree(behind))
            heap->fragmentCount++;
    } else {
        /* Back to the unused end; a free block just before stays listed. */
        block->signature = 0;
        heap->top = AddrOf(block);
    }
    if (heap->blockCount == 0) {
        heap->top = heap->firstBlock;
        for (int c = 0; c < VMEM_SIZE_CLASSES; c++)
            heap->freeLists[c] = 0;
        heap->listMask = 0;
        heap->fragmentCount = 0;
        VMemMarkHeapEmpty(heap);
    }
}

void VMemCoalesce(HVHEAP heap) {
    VMEMADDR *tails[VMEM_SIZE_CLASSES];
    for (int c = 0; c < VMEM_SIZE_CLASSES; c++) {
        heap->freeLists[c] = 0;
        tails[c] = &heap->freeLists[c];
    }
    BLOCKHEADER *pending = NULL;
    VMEMADDR at = heap->firstBlock;
    while (at != heap->top) {
        BLOCKHEADER *block = VMemBlockAt(at);
        at += block->size;
        if (!IsFree(block))
            continue;
        block->signature = 0;
        if (pending && EndOf(pending) == AddrOf(block) &&
            (DWORD)pending->size + block->size <= VMEM_MAX_BLOCK_SIZE) {
            pending->size = (WORD)(pending->size + block->size);
            continue;
        }
        if (pending) {
            DWORD c = VMemSizeClass(pending->size);
            *tails[c] = AddrOf(pending);
            tails[c] = &pending->signature;
        }
        pending = block;
    }
    if (pending) {
        DWORD c = VMemSizeClass(pending->size);
        *tails[c] = AddrOf(pending);
        tails[c] = &pending->signature;
    }
    heap->listMask = 0;
    for (int c = 0; c < VMEM_SIZE_CLASSES; c++) {
        *tails[c] = 0;
        if (heap->freeLists[c])
            heap->listMask |= 1u << c;
    }
    heap->fragmentCount = 0;
}

void VMemShrinkBlock(HVHEAP heap, BLOCKHEADER *block, DWORD oldSize, DWORD newSize) {
    BOOL large, check;
    DWORD size, padding;
    VMemBlockSize(newSize, &large, &check, &size, &padding);
    VMemSplitBlock(heap, block, &size, &padding);
    RewriteHeader(block, size, padding, check);
}

BOOL VMemGrowBlock(HVHEAP heap, BLOCKHEADER *block, DWORD oldSize, DWORD newSize) {
    BOOL large, check;
    DWORD size, padding;
    VMemBlockSize(newSize, &large, &check, &size, &padding);
    if (large || size > VMEM_MAX_BLOCK_SIZE)
        return FALSE;
    DWORD current = block->size;
    if (size <= current) {
        padding += current - size;
        size = current;
    } else {
        DWORD extra = size - current;
        DWORD gained = 0;
        BOOL reachedTop = FALSE;
        VMEMADDR at = EndOf(block);
        while (gained < extra) {
            if (at == heap->top) {
                reachedTop = TRUE;
                break;
            }
            BLOCKHEADER *next = VMemBlockAt(at);
            if (!IsFree(next))
                return FALSE;
            gained += next->size;
            at += next->size;
        }
        DWORD total = current + (gained > extra ? gained : extra);
        if (total > VMEM_MAX_BLOCK_SIZE)
            return FALSE;
        if (reachedTop) {
            DWORD end = AddrOf(block) - VMemHeapBase(heap) + size;
            if (end > heap->committedSize &&
                (end > heap->reservedSize || !VMemCommit(heap, end)))
                return FALSE;
            heap->top = AddrOf(block) + size;
        }
        block->size = (WORD)total;
        VMemSplitBlock(heap, block, &size, &padding);
        block->size = (WORD)size;
        VMemCoalesce(heap);
    }
    RewriteHeader(block, size, padding, check);
    return TRUE;
}

void *VMemResizeBlock(HVHEAP heap, void *ptr, BLOCKHEADER *block, DWORD newSize, DWORD flags) {
    BOOL isLarge = (block->flags & VMEM_BLOCK_LARGE) != 0;
    DWORD old;
    if (isLarge)
        old = VMemLoadLargeHeader(ptr).requestedSize;
    else
        old = block->size - block->padding - sizeof(BLOCKHEADER) -
              ((block->flags & VMEM_BLOCK_CHECKED) ? 2 : 0);

    void *result;
    if (!isLarge && newSize < old) {
        VMemShrinkBlock(heap, block, old, newSize);
        result = ptr;
    } else if (!isLarge && newSize > old && VMemGrowBlock(heap, block, old, newSize)) {
        result = ptr;
    } else {
        if (flags & VMEM_NO_MOVE)
            return NULL;
        result = VMemHeapAlloc(heap, 0, newSize);
        if (old && newSize)
            VMemCopy(result, ptr, old < newSize ? old : newSize);
        VMemFreeBlock(heap, block);
    }
    if (newSize > old && (flags & VMEM_ZERO))
        VMemZero((BYTE *)result + old, newSize - old);
    return result;
}
