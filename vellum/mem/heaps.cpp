/*
 * heaps.cpp -- the heap lists and the heaps' lifecycle: creation (from the
 * cache of released regions before asking the system), the empty heap that
 * stays linked for its key, the release of emptied heaps at the next
 * allocation in another heap, the region cache with its bound, the counters
 * of reserved and committed memory, and the release of every heap at
 * shutdown with the report of blocks never freed.
 */
#include "vellum/mem/heaps.h"
#include "vellum/mem/largecache.h"
#include "vellum/mem/owner.h"

#include "vellum/err/err.h"
#include "vellum/os/debug.h"
#include "vellum/os/memory.h"
#include "vellum/str/str.h"

VMEMLOCK g_vmemListLocks[VMEM_LIST_COUNT];
static VMEMLOCK s_regionCacheLock;
VMEMADDR g_vmemLists[VMEM_LIST_COUNT];
BYTE g_vmemEmptyMarks[VMEM_LIST_COUNT];
HEAPREC *g_vmemLastEmptied;

static volatile LONG s_regionsReserved;
static volatile LONG s_bytesCommitted;

/*
 * The cache of released heaps' regions.  A heap released while the cache
 * has room keeps its address space reserved and only its first commit step
 * committed (the rest is given back to the system), and the next heap of
 * the same reservation size is made in it instead of asking the system, so
 * that a tag whose heaps come and go costs no reservation and no mapping of
 * the system's per heap.  At most VMEM_CACHED_REGIONS regions of at most
 * VMEM_CACHED_MAX_RESERVE bytes each, every one keeping at most an eighth
 * of its reservation committed: the cache keeps at most 8 x 1 MiB = 8 MiB of
 * address space and 8 x 128 KiB = 1 MiB of memory.  VMemDestroy gives all
 * of it back.  The cache has a plain lock of its own, taken only when a heap
 * is created or released and never together with a second lock's waiting.
 *
 * Besides it, each list keeps at most one empty heap linked (see
 * VMemMarkHeapEmpty): at most 256 heaps of 64 KiB reserved and one commit
 * step (4 KiB) committed each, 16 MiB of address space and 1 MiB of memory.
 */
#define VMEM_CACHED_REGIONS 8
#define VMEM_CACHED_MAX_RESERVE 0x100000u

typedef struct VMEMCACHEDREGION {
    BYTE *base;
    DWORD reserved;
    DWORD committed;
} VMEMCACHEDREGION;

static VMEMCACHEDREGION s_cachedRegions[VMEM_CACHED_REGIONS];
static DWORD s_cachedCount;
static volatile LONG s_regionsCached;
static volatile LONG s_bytesCached;


/*
 * On the 32-bit face a first block starts at a multiple of 4 as the record
 * layout asks; on a 64-bit host at a multiple of 8, so that records holding
 * pointers are naturally aligned there (blocks are multiples of 8, so every
 * caller's pointer of the heap shares the first block's alignment).
 */
#define VMEM_FIRST_BLOCK_ALIGN (sizeof(void *) > 4 ? 8u : 4u)

void VMemCountRegion(LONG regions, LONG bytes) {
    if (regions)
        __atomic_add_fetch(&s_regionsReserved, regions, __ATOMIC_RELAXED);
    if (bytes)
        __atomic_add_fetch(&s_bytesCommitted, bytes, __ATOMIC_RELAXED);
}

DWORD VMemDecommitBeyond(BYTE *base, DWORD committed, DWORD keep) {
    if (committed <= keep)
        return committed;
    if (!VOsVirtualFree(base + keep, committed - keep, MEM_DECOMMIT))
        return committed;
    VMemCountRegion(0, -(LONG)(committed - keep));
    return keep;
}

void VMemGetStats(VMEMSTATS *stats) {
    stats->regionsReserved = __atomic_load_n(&s_regionsReserved, __ATOMIC_RELAXED);
    stats->bytesCommitted = __atomic_load_n(&s_bytesCommitted, __ATOMIC_RELAXED);
    stats->regionsCached = __atomic_load_n(&s_regionsCached, __ATOMIC_RELAXED);
    stats->bytesCached = __atomic_load_n(&s_bytesCached, __ATOMIC_RELAXED);
    VMemLargeCacheStats(&stats->largeRegionsCached, &stats->largeBytesCached, &stats->largeRegionsLoaned);
}

void VMemInitLists(void) {
    for (int i = 0; i < VMEM_LIST_COUNT; i++)
        VMemLockInit(&g_vmemListLocks[i]);
    /* Taken by any thread that makes or releases a heap: never biased. */
    VMemLockInit(&s_regionCacheLock);
    __atomic_store_n(&s_regionCacheLock.revoked, 1, __ATOMIC_RELAXED);
}

/* The walk behind FirstHeapOfKey, remembering what it found. */
HEAPREC *VMemWalkToFirstHeapOfKey(DWORD listIndex, DWORD key) {
    for (VMEMADDR at = g_vmemLists[listIndex]; at != 0;) {
        HEAPREC *heap = (HEAPREC *)(g_vmemArenaBase + at);
        if (heap->key == key) {
            g_vmemListLocks[listIndex].firstHeapKey = key;
            g_vmemListLocks[listIndex].firstHeap = heap;
            return heap;
        }
        at = heap->next;
    }
    return NULL;
}


/*
 * A region of `reserveSize` bytes from the cache, with at least *committed
 * bytes committed (*committed then says how many are), or NULL when the
 * cache has none of that size or the commit failed.
 */
static BYTE *TakeCachedRegion(DWORD reserveSize, DWORD *committed) {
    if (LOAD(s_cachedCount) == 0)
        return NULL;
    BYTE *base = NULL;
    DWORD kept = 0;
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    for (DWORD i = 0; i < s_cachedCount; i++) {
        if (s_cachedRegions[i].reserved == reserveSize) {
            base = s_cachedRegions[i].base;
            kept = s_cachedRegions[i].committed;
            s_cachedRegions[i] = s_cachedRegions[s_cachedCount - 1];
            STORE(s_cachedCount, s_cachedCount - 1);
            break;
        }
    }
    VMemLockLeaveAs(&s_regionCacheLock, fast);
    if (base == NULL)
        return NULL;
    __atomic_sub_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&s_bytesCached, (LONG)kept, __ATOMIC_RELAXED);
    if (kept < *committed) {
        if (VOsVirtualAlloc(base + kept, *committed - kept, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VOsVirtualFree(base, 0, MEM_RELEASE);
            VMemCountRegion(-1, -(LONG)kept);
            return NULL;
        }
        VMemCountRegion(0, (LONG)(*committed - kept));
    } else {
        *committed = kept;
    }
    return base;
}

/* Keeps a released heap's region in the cache when it has room: TRUE,
 * else FALSE and the caller gives the region back. */
static BOOL CacheRegion(HEAPREC *heap) {
    DWORD reserved = heap->reservedSize;
    if (reserved > VMEM_CACHED_MAX_RESERVE || LOAD(s_cachedCount) >= VMEM_CACHED_REGIONS)
        return FALSE;
    BYTE *base = (BYTE *)heap;
    /* The first commit step at most, and never more than an eighth. */
    DWORD keep = heap->commitStep < reserved / 8 ? heap->commitStep : reserved / 8;
    DWORD page = VMemPageSize();
    keep = (keep + page - 1) & ~(page - 1);
    BOOL cached = FALSE;
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    if (s_cachedCount < VMEM_CACHED_REGIONS) {
        DWORD committed = VMemDecommitBeyond(base, heap->committedSize, keep);
        if (committed <= keep) {
            s_cachedRegions[s_cachedCount].base = base;
            s_cachedRegions[s_cachedCount].reserved = reserved;
            s_cachedRegions[s_cachedCount].committed = committed;
            STORE(s_cachedCount, s_cachedCount + 1);
            __atomic_add_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&s_bytesCached, (LONG)committed, __ATOMIC_RELAXED);
            cached = TRUE;
        } else {
            heap->committedSize = committed;
        }
    }
    VMemLockLeaveAs(&s_regionCacheLock, fast);
    return cached;
}

/* Gives every region of the cache back to the system. */
void VMemEmptyRegionCache(void) {
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    for (DWORD i = 0; i < s_cachedCount; i++) {
        VOsVirtualFree(s_cachedRegions[i].base, 0, MEM_RELEASE);
        VMemCountRegion(-1, -(LONG)s_cachedRegions[i].committed);
        __atomic_sub_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&s_bytesCached, (LONG)s_cachedRegions[i].committed, __ATOMIC_RELAXED);
    }
    STORE(s_cachedCount, (DWORD)0);
    VMemLockLeaveAs(&s_regionCacheLock, fast);
}

HVHEAP VMemCreateHeap(const char *tag, int line, DWORD key, DWORD listIndex,
                      DWORD commitStep, DWORD initialCommit, DWORD reserveSize) {
    if ((key & 0xFF) != listIndex) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    DWORD textLength = tag ? (DWORD)VStrLen(tag) : 0;
    if (textLength > VMEM_MAX_TAG_TEXT)
        textLength = VMEM_MAX_TAG_TEXT;

    /* Called with the list's lock held, which the fatal error leaves first
     * (the display may allocate). */
    DWORD committed = initialCommit;
    BYTE *base = TakeCachedRegion(reserveSize, &committed);
    if (base == NULL) {
        base = (BYTE *)VOsVirtualAlloc(NULL, reserveSize, MEM_RESERVE, PAGE_NOACCESS);
        if (base == NULL) {
            VMemLockLeave(&g_vmemListLocks[listIndex]);
            VMemFatalError(ERROR_NOT_ENOUGH_MEMORY, tag, line);
        }
        if (VOsVirtualAlloc(base, initialCommit, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VOsVirtualFree(base, 0, MEM_RELEASE);
            VMemLockLeave(&g_vmemListLocks[listIndex]);
            VMemFatalError(ERROR_NOT_ENOUGH_MEMORY, tag, line);
        }
        VMemCountRegion(1, (LONG)initialCommit);
    }

    HEAPREC *heap = (HEAPREC *)base;
    VMEMADDR baseAddress = VMemAddr(base);
    DWORD first = VMEM_HEAP_RECORD_ROOM + textLength + 1;
    first = (first + VMEM_FIRST_BLOCK_ALIGN - 1) & ~(VMEM_FIRST_BLOCK_ALIGN - 1);
    first += (DWORD)sizeof(VMEMBINS);
    heap->key = key;
    heap->listIndex = listIndex;
    heap->signature = (VMEM_SIGNATURE_MAGIC << 16) | (baseAddress >> 16);
    heap->blockCount = 0;
    heap->firstBlock = baseAddress + first;
    heap->top = heap->firstBlock;
    heap->fragmentCount = 0;
    heap->commitStep = commitStep;
    heap->committedSize = committed;
    heap->reservedSize = reserveSize;
    for (int c = 0; c < VMEM_SIZE_CLASSES; c++)
        heap->freeLists[c] = 0;
    heap->listMask = 0;
    heap->binMask = 0;
    VMemZero(VMemBinsOf(heap), sizeof(VMEMBINS));
    heap->line = line;
    if (textLength)
        VMemCopy(heap->tagText, tag, textLength);
    heap->tagText[textLength] = '\0';

    /* Newest first among the heaps of its key. */
    VMEMADDR *link = &g_vmemLists[listIndex];
    while (*link && VMemHeapAt(*link)->key != key)
        link = &VMemHeapAt(*link)->next;
    if (*link == 0)
        link = &g_vmemLists[listIndex];
    heap->next = *link;
    *link = baseAddress;
    ForgetFirstHeap(listIndex);
    VMemOwnHeap(heap);
    return heap;
}

/* A heap unlinked for good: its region into the cache, or back to the
 * system. */
static void ReleaseHeapRegion(HEAPREC *heap) {
    LONG committed = (LONG)heap->committedSize;
    /* Its pointers are refused from here on, whether the region is kept or
     * not: a cached region is no heap. */
    VMemDisownHeap(heap);
    if (CacheRegion(heap))
        return;
    VOsVirtualFree(heap, 0, MEM_RELEASE);
    VMemCountRegion(-1, -committed);
}

/*
 * Whether an empty heap may stay linked: it is the heap its key's lookups
 * find first, it is the only empty heap of its list, and its reservation
 * is a first heap's.  With the list's lock held.
 */
static BOOL MayStayLinked(HEAPREC *heap) {
    if (heap->reservedSize > VMEM_LINKED_MAX_RESERVE)
        return FALSE;
    BOOL firstOfKey = FALSE, seenFirst = FALSE;
    for (VMEMADDR at = g_vmemLists[heap->listIndex]; at != 0;) {
        HEAPREC *other = VMemHeapAt(at);
        if (other->key == heap->key && !seenFirst) {
            seenFirst = TRUE;
            firstOfKey = other == heap;
        }
        if (other != heap && other->blockCount == 0)
            return FALSE;
        at = other->next;
    }
    return firstOfKey;
}

/* The memory an empty heap that stays linked may keep committed: its first
 * commit step, in whole pages. */
static inline DWORD LinkedKeep(const HEAPREC *heap) {
    DWORD page = VMemPageSize();
    return (heap->commitStep + page - 1) & ~(page - 1);
}

/*
 * A heap whose last block was freed.  Releasing it and making it again at
 * its key's next allocation would only unlink and relink the same record:
 * so an empty heap that may stay linked and keeps no more than its first
 * commit step is left as it is, ready for its key, and counts as released
 * (its region is held as the cache would hold it).  Any other is marked, and
 * the next allocation in another heap releases it.  The shared marks are
 * written only when they change, so that threads emptying their own heaps
 * do not write one another's cache lines.
 */
void VMemMarkHeapEmpty(HVHEAP heap) {
    if (heap->committedSize <= LinkedKeep(heap) && MayStayLinked(heap))
        return;
    if (!LOAD(g_vmemEmptyMarks[heap->listIndex]))
        STORE(g_vmemEmptyMarks[heap->listIndex], (BYTE)1);
    if (LOAD(g_vmemLastEmptied) != heap)
        STORE(g_vmemLastEmptied, heap);
}

/*
 * An empty heap that may stay linked gives back all but its first commit
 * step and stays, as VMemMarkHeapEmpty leaves one that keeps no more; the
 * others are unlinked and their regions released (into the cache when it
 * has room).
 */
void VMemReleaseEmptyHeaps(void) {
    STORE(g_vmemLastEmptied, (HEAPREC *)NULL);
    for (int i = 0; i < VMEM_LIST_COUNT; i++) {
        if (!LOAD(g_vmemEmptyMarks[i]))
            continue;
        VMemLockEnter(&g_vmemListLocks[i]);
        STORE(g_vmemEmptyMarks[i], (BYTE)0);
        VMEMADDR *link = &g_vmemLists[i];
        while (*link) {
            HEAPREC *heap = VMemHeapAt(*link);
            if (heap->blockCount == 0 && MayStayLinked(heap)) {
                heap->committedSize = VMemDecommitBeyond((BYTE *)heap, heap->committedSize, LinkedKeep(heap));
                link = &heap->next;
            } else if (heap->blockCount == 0) {
                *link = heap->next;
                ForgetFirstHeap(i);
                ReleaseHeapRegion(heap);
            } else {
                link = &heap->next;
            }
        }
        VMemLockLeave(&g_vmemListLocks[i]);
    }
}

void VMemDestroyHeap(VMEMADDR *link) {
    HEAPREC *heap = VMemHeapAt(*link);
    VMEMADDR at = heap->firstBlock;
    while (at != heap->top) {
        BLOCKHEADER *block = VMemBlockAt(at);
        VMEMADDR next = at + block->size;
        if (!(block->flags & VMEM_BLOCK_FREE)) {
            if (g_vmemDebugErrorOutput) {
                char line[1024];
                VStrPrintf(line, sizeof line, "Vellum Error : memory never released -- %s, %i\n",
                           heap->tagText, heap->line);
                VOsOutputDebugString(line);
            } else {
                VErrSetLastError(VELLUM_ERROR_BLOCK_NEVER_FREED);
            }
            VMemFreeBlock(heap, block);
            if (heap->blockCount == 0)
                break; /* the heap was reset: its top is its first block */
        }
        at = next;
    }
    *link = heap->next;
    ForgetFirstHeap(heap->listIndex);
    ReleaseHeapRegion(heap);
}

void VMemReleaseAllHeaps(void) {
    for (int i = 0; i < VMEM_LIST_COUNT; i++) {
        VMemLockEnter(&g_vmemListLocks[i]);
        STORE(g_vmemEmptyMarks[i], (BYTE)0);
        VMEMADDR *link = &g_vmemLists[i];
        while (*link) {
            HEAPREC *heap = VMemHeapAt(*link);
            if (heap->blockCount == 0) {
                *link = heap->next;
                ForgetFirstHeap(i);
                ReleaseHeapRegion(heap);
            } else {
                VMemDestroyHeap(link);
            }
        }
        VMemLockLeave(&g_vmemListLocks[i]);
        VMemLockDelete(&g_vmemListLocks[i]);
    }
    STORE(g_vmemLastEmptied, (HEAPREC *)NULL);
    VMemEmptyRegionCache();
    VMemEmptyLargeCache();
}

HVHEAP VMemFindHeap(const char *tag, int line) {
    DWORD key = VMemKeyOfTag(tag, line);
    DWORD listIndex = key & 0xFF;
    VMemLockEnter(&g_vmemListLocks[listIndex]);
    HEAPREC *heap = FirstHeapOfKey(listIndex, key);
    VMemLockLeave(&g_vmemListLocks[listIndex]);
    return heap;
}

HVHEAP VMemListHead(DWORD listIndex) {
    return VMemHeapAt(g_vmemLists[listIndex & 0xFF]);
}

void VMemEnterList(DWORD listIndex) {
    VMemLockEnter(&g_vmemListLocks[listIndex & 0xFF]);
}

void VMemLeaveList(DWORD listIndex) {
    VMemLockLeave(&g_vmemListLocks[listIndex & 0xFF]);
}

DWORD VMemListLockState(DWORD listIndex) {
    VMEMLOCK *lock = &g_vmemListLocks[listIndex & 0xFF];
    if (__atomic_load_n(&lock->revoked, __ATOMIC_ACQUIRE))
        return VMEM_LOCK_PLAIN;
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) ? VMEM_LOCK_BIASED : VMEM_LOCK_UNOWNED;
}
