/*
 * heap.cpp -- the allocator inside one heap: the block size rule, the
 * exact-size bins of a first heap (heap.h), nine size classes with a bounded
 * best fit, splitting, freeing back to the bins, the lists or the heap's
 * unused end, lazy merging, large blocks in pages of their own (and the
 * cache of their regions, largecache.cpp), and resizing in place.  Every
 * call runs with the lock of the heap's list held (mem.cpp).
 *
 * Blocks lie back to back from the heap's first block up to its top; the
 * bytes from the top to the committed size are committed but unused.  Free
 * blocks are kept in singly linked lists, one per size class, linked through
 * the signature field of their headers.
 */
#include "vellum/mem/heapfast.h"
#include "vellum/mem/largecache.h"
#include "vellum/mem/owner.h"

#include "vellum/os/memory.h"
#include "vellum/str/str.h"

#define BEST_FIT_FIRST_THRESHOLD 16u
#define BEST_FIT_THRESHOLD_STEP 4u
#define SPLIT_MIN_REST 16u
#define LARGE_HEADER_SIZE 16u
#define LARGE_CONTENT 4u /* the placeholder holds the caller's pointer */
/* A large block of up to 16 MiB reserves four times its next power of two
 * (so at most 64 MiB of address space), a bigger one its next power of
 * two: an array grown from 64 KiB to 16 MiB then moves twice, not eight
 * times. */
#define LARGE_WIDE_FACTOR 4u
#define LARGE_WIDE_RESERVE_MAX 0x4000000u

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
/* Free and in no bin: a binned block counts as in use here. */
static inline BOOL IsFree(const BLOCKHEADER *block) {
    return (block->flags & (VMEM_BLOCK_FREE | VMEM_BLOCK_BINNED)) == VMEM_BLOCK_FREE;
}

static void PushFree(HEAPREC *heap, BLOCKHEADER *block) {
    DWORD c = VMemSizeClass(block->size);
    block->signature = heap->freeLists[c];
    heap->freeLists[c] = AddrOf(block);
    heap->listMask |= 1u << c;
}

/* Writes size, padding and the check-word flag of a block in use, keeping
 * its other flags, and its check word when it has one. */
static void RewriteHeader(BLOCKHEADER *block, DWORD size, DWORD padding, BOOL check) {
    block->size = (WORD)size;
    block->padding = (BYTE)padding;
    block->flags = (BYTE)((block->flags & ~VMEM_BLOCK_CHECKED) | (check ? VMEM_BLOCK_CHECKED : 0));
    if (check)
        VMemWriteCheckWord(block);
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

/*
 * The reservation size of a large block is kept in its placeholder's 4 bytes
 * of padding, behind the caller's pointer in its content.  0: none kept (a
 * block placed at a page end under the protect or debug option).
 */
static inline DWORD *PlaceholderContent(BLOCKHEADER *placeholder) {
    return (DWORD *)(placeholder + 1);
}

static inline DWORD RoundUp(DWORD n, DWORD page) {
    return (n + page - 1) & ~(page - 1);
}

/*
 * A fresh region for a large block of `total` bytes (`pages` in whole
 * pages) without the protect and debug options: its reservation with
 * headroom, else its own pages only, with the block's pages committed;
 * NULL when the system has none.
 */
static BYTE *ReserveLargeRegion(DWORD total, DWORD pages, DWORD *reserved) {
    *reserved = pages;
    if (pages <= 0x80000000u)
        while (*reserved & (*reserved - 1))
            *reserved &= *reserved - 1;
    if (*reserved < pages)
        *reserved <<= 1;
    if (*reserved <= LARGE_WIDE_RESERVE_MAX / LARGE_WIDE_FACTOR)
        *reserved *= LARGE_WIDE_FACTOR;
    BYTE *region = *reserved > pages ? (BYTE *)VOsVirtualAlloc(NULL, *reserved, MEM_RESERVE, PAGE_NOACCESS) : NULL;
    if (region == NULL) {
        *reserved = pages;
        region = (BYTE *)VOsVirtualAlloc(NULL, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    } else if (VOsVirtualAlloc(region, total, MEM_COMMIT, PAGE_READWRITE) == NULL) {
        VOsVirtualFree(region, 0, MEM_RELEASE);
        region = NULL;
    }
    return region;
}

/*
 * A kept region of the large cache for a block of `pages` bytes, with the
 * block's pages committed (they are counted already, as the cache's), or
 * NULL when the cache has none that fits (*failed FALSE) or the missing
 * pages could not be committed (*failed TRUE: the region goes back to the
 * cache and the request fails, as a fresh region's would).
 */
static BYTE *TakeCachedLargeRegion(DWORD pages, DWORD *reserved, BOOL *failed) {
    DWORD committed = 0;
    *failed = FALSE;
    BYTE *region = (BYTE *)VMemTakeLargeRegion(pages, reserved, &committed);
    if (region == NULL)
        return NULL;
    if (committed < pages) {
        if (VOsVirtualAlloc(region + committed, pages - committed, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VMemKeepLargeRegion(region, *reserved, committed);
            *failed = TRUE;
            return NULL;
        }
        VMemCountRegion(0, (LONG)(pages - committed));
        committed = pages;
    } else if (pages <= VMEM_LARGE_KEEP_MAX / VMEM_LARGE_LOAN_FACTOR &&
               committed > pages * VMEM_LARGE_LOAN_FACTOR) {
        /* A block keeps no more than a few times its own pages: room to
         * grow in place without faults, not a big region's every page. */
        committed = VMemDecommitBeyond(region, committed, pages * VMEM_LARGE_LOAN_FACTOR);
    }
    VMemLoanCommitted(region, committed);
    return region;
}

/*
 * Large block placement: pages of its own, directly after a 16-byte large
 * header, with its placeholder in the heap.
 *
 * Without the protect and debug options the block's address space is
 * reserved with headroom (LARGE_WIDE_FACTOR), and only its own pages are
 * committed: a large block that grows then commits pages in
 * place within its reservation instead of moving.  Moving it (allocate, copy,
 * free) at every growth made an array grown in small steps to many
 * megabytes quadratic, and GrowableArray's fallback allocates afresh, so the
 * manager cannot tell a growing block from a new one; address space that is
 * only reserved costs no memory, and when the larger reservation cannot be
 * had the block gets its own pages only.  Under the two options the block
 * must end at (or within 3 bytes of) a page end, so it keeps the exact
 * placement and always moves.
 */
void *VMemAllocLarge(HEAPREC *heap, BLOCKHEADER *placeholder, DWORD n) {
    DWORD *content = PlaceholderContent(placeholder);
    content[0] = 0;
    content[1] = 0;
    DWORD page = VMemPageSize();
    DWORD total = n + LARGE_HEADER_SIZE;
    DWORD pre = 0;
    DWORD reserved = 0;
    BOOL cached = FALSE;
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
    } else if (g_vmemDebugMemory) {
        pre = (page - total % page) & (page - 4); /* within 3 bytes of a page end */
        region = (BYTE *)VOsVirtualAlloc(NULL, total + pre, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    } else {
        DWORD pages = RoundUp(total, page);
        BOOL failed;
        region = TakeCachedLargeRegion(pages, &reserved, &failed);
        if (region != NULL)
            cached = TRUE;
        else if (!failed)
            region = ReserveLargeRegion(total, pages, &reserved);
    }
    if (region == NULL) {
        VMemFreeBlock(heap, placeholder);
        return NULL;
    }
    if (!cached)
        VMemCountRegion(1, (LONG)RoundUp(total + pre, page));
    LARGEHEADER large;
    large.requestedSize = n;
    large.placeholder = AddrOf(placeholder);
    large.units = (WORD)((n + 0xFFFFu) >> 16);
    large.padding = 0;
    large.flags = VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT;
    large.signature = heap->signature;
    void *ptr = region + pre + LARGE_HEADER_SIZE;
    VMemStoreLargeHeader(ptr, &large);
    content[0] = VMemAddr(ptr);
    content[1] = reserved;
    VMemOwnLarge(ptr, placeholder);
    return ptr;
}

/*
 * Grows a large block in place within its reservation, committing the pages
 * it now needs.  FALSE, the block untouched, when its reservation is too
 * small (or none is kept) or the pages cannot be committed.
 */
static BOOL GrowLargeInPlace(void *ptr, BLOCKHEADER *placeholder, DWORD oldSize, DWORD newSize) {
    DWORD reserved = PlaceholderContent(placeholder)[1];
    DWORD page = VMemPageSize();
    VMEMADDR base = (VMemAddr(ptr) - LARGE_HEADER_SIZE) & ~(page - 1);
    DWORD offset = VMemAddr(ptr) - base;
    if (reserved == 0 || offset > reserved || newSize > reserved - offset)
        return FALSE;
    DWORD committed = RoundUp(offset + oldSize, page);
    /* A region from the large cache may have more pages committed. */
    DWORD loaned = VMemLoanedCommit(VMemAt(base));
    if (loaned > committed)
        committed = loaned;
    DWORD needed = RoundUp(offset + newSize, page);
    if (needed > committed) {
        if (VOsVirtualAlloc(VMemAt(base + committed), needed - committed, MEM_COMMIT, PAGE_READWRITE) == NULL)
            return FALSE;
        VMemCountRegion(0, (LONG)(needed - committed));
        if (loaned)
            VMemLoanCommitted(VMemAt(base), needed);
    }
    LARGEHEADER large = VMemLoadLargeHeader(ptr);
    large.requestedSize = newSize;
    large.units = (WORD)((newSize + 0xFFFFu) >> 16);
    VMemStoreLargeHeader(ptr, &large);
    return TRUE;
}

/* The free block at *link taken out of list `list` and split to the
 * request, its header written: the caller's pointer. */
static void *TakeFromList(HEAPREC *heap, DWORD list, VMEMADDR *link, DWORD n, DWORD size, DWORD padding,
                          BYTE flags) {
    BLOCKHEADER *block = VMemBlockAt(*link);
    *link = block->signature;
    if (heap->freeLists[list] == 0)
        heap->listMask &= ~(1u << list);
    BYTE prevFree = block->flags & VMEM_BLOCK_PREV_FREE;
    if (heap->fragmentCount > 0 &&
        (prevFree || (EndOf(block) != heap->top && IsFree(VMemBlockAt(EndOf(block))))))
        heap->fragmentCount--;
    VMemSplitBlock(heap, block, &size, &padding);
    return VMemFinishBlock(heap, block, n, size, padding, (BYTE)(flags | prevFree));
}

/*
 * The bounded best fit over one free list: the block taken out of it and
 * split to the request, its header written.
 */
BOOL VMemAllocFromList(HEAPREC *heap, DWORD list, DWORD n, DWORD size, DWORD padding, BYTE flags,
                       void **result) {
    VMEMADDR *bestLink = NULL;
    DWORD bestDiff = 0x7FFFFFFFu;
    DWORD threshold = BEST_FIT_FIRST_THRESHOLD;
    for (VMEMADDR *link = &heap->freeLists[list]; *link; link = &VMemBlockAt(*link)->signature) {
        DWORD diff = (DWORD)VMemBlockAt(*link)->size - size; /* too small: huge */
        if (diff < bestDiff) {
            bestLink = link;
            bestDiff = diff;
            if (diff < threshold)
                break;
            threshold += BEST_FIT_THRESHOLD_STEP;
        }
    }
    if (bestLink == NULL)
        return FALSE;
    *result = TakeFromList(heap, list, bestLink, n, size, padding, flags);
    return TRUE;
}

/*
 * Taking such a request from the top while free blocks that could hold it
 * lie in the heap made a heap whose lists fill with small fragments grow
 * without end: the lists were merged only once the request's own list was
 * empty, which a list of fragments too small for most requests never is.
 * So a block of a larger class, every one of which is big enough, is
 * split, and else the fragments are merged when they are due, before the
 * top is used.
 */
void *VMemAllocNoFit(HEAPREC *heap, DWORD c, DWORD n, DWORD size, DWORD padding, BYTE flags) {
    DWORD larger = c + 1 < VMEM_SIZE_CLASSES ? heap->listMask >> (c + 1) : 0;
    if (larger) {
        DWORD list = c + 1 + (DWORD)__builtin_ctz(larger);
        return TakeFromList(heap, list, &heap->freeLists[list], n, size, padding, flags);
    }
    if (VMemMergeDue(heap)) {
        VMemCoalesce(heap);
        void *result;
        DWORD avail = heap->listMask >> c;
        if (avail && VMemAllocFromList(heap, c + (DWORD)__builtin_ctz(avail), n, size, padding, flags, &result))
            return result;
    }
    VMEMADDR top = heap->top;
    if (top - VMemHeapBase(heap) + size > heap->committedSize)
        return VMemAllocFromTopSlow(heap, n, size, padding, flags);
    heap->top = top + size;
    return VMemFinishBlock(heap, VMemBlockAt(top), n, size, padding, flags);
}

/*
 * A full heap: a new heap for the same tag, twice the size (the same once
 * it is 256 MiB), committing in eighths, linked in before this one so that
 * later requests use it.  NULL when even it could not hold the block.
 */
static HEAPREC *NextHeap(HEAPREC *heap, DWORD size) {
    DWORD reserve = heap->reservedSize >= 0x10000000u ? heap->reservedSize : heap->reservedSize * 2;
    heap = VMemCreateHeap(heap->tagText, heap->line, heap->key, heap->listIndex, reserve / 8,
                          reserve / 8, reserve);
    if (heap->top - VMemHeapBase(heap) + size > heap->reservedSize)
        return NULL;
    return heap;
}

void *VMemAllocFromTopSlow(HEAPREC *heap, DWORD n, DWORD size, DWORD padding, BYTE flags) {
    if (heap->top - VMemHeapBase(heap) + size > heap->reservedSize) {
        heap = NextHeap(heap, size);
        if (heap == NULL)
            return NULL;
    }
    DWORD end = heap->top - VMemHeapBase(heap) + size;
    if (end > heap->committedSize && !VMemCommit(heap, end))
        return NULL;
    BLOCKHEADER *block = VMemBlockAt(heap->top);
    heap->top += size;
    return VMemFinishBlock(heap, block, n, size, padding, flags);
}

void *VMemAllocBlock(HVHEAP heap, DWORD n) {
    return VMemAllocBlockInline(heap, n);
}

/* Releases the pages of the large block a placeholder stands for: its whole
 * reservation, into the large cache or back to the system. */
void VMemFreeLarge(BLOCKHEADER *placeholder) {
    VMEMADDR ptr = PlaceholderContent(placeholder)[0];
    if (ptr == 0)
        return;
    DWORD page = VMemPageSize();
    DWORD requested = VMemLoadLargeHeader(VMemAt(ptr)).requestedSize;
    VMEMADDR base = (ptr - LARGE_HEADER_SIZE) & ~(page - 1);
    DWORD committed = RoundUp(ptr + requested - base, page);
    DWORD loaned = VMemLoanedCommit(VMemAt(base));
    if (loaned > committed)
        committed = loaned;
    VMemDisownLarge(VMemAt(ptr));
    /* A region with a reservation of its own (no placement option) is kept
     * committed by the large cache when it has room. */
    DWORD reserved = PlaceholderContent(placeholder)[1];
    if (reserved != 0 && VMemKeepLargeRegion(VMemAt(base), reserved, committed))
        return;
    VOsVirtualFree(VMemAt(base), 0, MEM_RELEASE);
    VMemCountRegion(-1, -(LONG)committed);
}

void VMemFreeBlock(HVHEAP heap, BLOCKHEADER *block) {
    VMemFreeBlockInline(heap, block);
}

/* Every binned block made a plain free block in its class list, for
 * merging or for a growth over it: its neighbour behind learns that it is
 * free. */
static void UnbinAll(HEAPREC *heap) {
    VMEMBINS *bins = VMemBinsOf(heap);
    for (DWORD mask = heap->binMask; mask; mask &= mask - 1) {
        for (VMEMADDR at = bins->heads[__builtin_ctz(mask)]; at != 0;) {
            BLOCKHEADER *block = VMemBlockAt(at);
            at = block->signature;
            block->flags &= (BYTE)~VMEM_BLOCK_BINNED;
            if (EndOf(block) != heap->top)
                VMemBlockAt(EndOf(block))->flags |= VMEM_BLOCK_PREV_FREE;
            PushFree(heap, block);
        }
    }
    VMemEmptyBins(heap);
}

void VMemCoalesce(HVHEAP heap) {
    /* Merging is where free space is won back: the bins' blocks take part. */
    if (heap->binMask)
        UnbinAll(heap);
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
            /* A binned neighbour is free space like any other here. */
            if ((next->flags & VMEM_BLOCK_BINNED) && heap->binMask)
                UnbinAll(heap);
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

/*
 * A large block that grows first tries to grow in place within its
 * reservation (see VMemAllocLarge); only when that is not possible does it
 * move, like every other resize that cannot be done in place.
 */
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
    } else if (isLarge && newSize > old && GrowLargeInPlace(ptr, block, old, newSize)) {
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
