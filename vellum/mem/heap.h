/*
 * heap.h -- the memory manager's records and its internal calls, shared by
 * the manager (mem.cpp, heaps.cpp, tagkeys.cpp), the allocator inside one
 * heap (heap.cpp) and the unit tests, which look into heaps and headers.  The common paths of
 * allocation and free, inline in the public calls, are in heapfast.h.
 *
 * Every 32-bit "address" kept in a heap record or a block header
 * (VMEMADDR) counts from the memory arena's base (VOsGetMemoryArenaBase):
 * on the 32-bit Windows face that base is 0 and they are plain addresses; on
 * 64-bit POSIX all regions lie in one 4 GiB arena, so the headers keep the
 * same layout byte for byte.  0 is never an address of the manager.
 */
#ifndef VELLUM_MEM_HEAP_H
#define VELLUM_MEM_HEAP_H

#include "vellum/os/types.h"
#include "vellum/mem/mem.h"

typedef DWORD VMEMADDR;

#define VMEM_LIST_COUNT 256
#define VMEM_SIZE_CLASSES 9

/* Block header flags. */
#define VMEM_BLOCK_CHECKED 0x01   /* a check word follows the caller's bytes */
#define VMEM_BLOCK_FREE 0x02
#define VMEM_BLOCK_LARGE 0x04     /* the caller's bytes have pages of their own */
#define VMEM_BLOCK_INDIRECT 0x08  /* the real header is elsewhere (large header) */
#define VMEM_BLOCK_PREV_FREE 0x10 /* the block just before this one is free */
#define VMEM_BLOCK_BINNED 0x20    /* with free: kept in its size's bin (see VMEMBINS) */

#define VMEM_SIGNATURE_MAGIC 0x6F6Du /* upper half of every heap signature */
#define VMEM_CHECK_WORD 0x12B1u
#define VMEM_LARGEST_SMALL_REQUEST 65159u /* above it a request is a large block */
#define VMEM_MAX_BLOCK_SIZE 65535u
#define VMEM_MAX_REQUEST 0x7FFFFFFFu
#define VMEM_HEAP_RECORD_ROOM 99u         /* the first block lies behind this and the tag text */

/* A heap's stored copy of its tag text is cut to this many characters, so
 * that the record always lies in the heap's first committed page. */
#define VMEM_MAX_TAG_TEXT 1023u

/* The 8 bytes before the caller's pointer of a block. */
typedef struct BLOCKHEADER {
    WORD size;       /* the whole block: header, caller's bytes, check word, padding */
    BYTE padding;    /* unused bytes at the block's end */
    BYTE flags;      /* VMEM_BLOCK_* */
    DWORD signature; /* the heap's signature; in a free block its list link */
} BLOCKHEADER;

/* The 16 bytes before the caller's pointer of a large block; the last 8
 * look like a block header (flags large and indirect). */
typedef struct LARGEHEADER {
    DWORD requestedSize;
    VMEMADDR placeholder; /* the block standing for it in its heap */
    WORD units;           /* the requested size in units of 65536 bytes, rounded up */
    BYTE padding;         /* 0 */
    BYTE flags;           /* VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT */
    DWORD signature;
} LARGEHEADER;

/* The record at the start of each heap's reserved region. */
typedef struct HEAPREC {
    VMEMADDR next;           /* the next heap of the same list */
    DWORD key;
    DWORD listIndex;
    DWORD signature;         /* magic << 16 | base >> 16 */
    DWORD blockCount;        /* blocks in use */
    VMEMADDR firstBlock;
    VMEMADDR top;            /* the first byte never yet handed out */
    DWORD fragmentCount;
    DWORD commitStep;
    DWORD committedSize;     /* bytes from the base */
    DWORD reservedSize;      /* bytes from the base */
    VMEMADDR freeLists[VMEM_SIZE_CLASSES];
    DWORD listMask;          /* bit c set: free list c is not empty */
    int line;
    DWORD binMask;           /* bit i set: bin i (VMEMBINS) is not empty */
    char tagText[1];         /* NUL-terminated, empty when the tag had none */
} HEAPREC;

typedef HEAPREC *HVHEAP;

/*
 * The bins of a heap, just before its first block: freed blocks of each
 * size below VMEM_BINNED_BELOW, in steps of 8 bytes, at most
 * VMEM_BIN_DEPTH of a size, linked through their signature fields.  A block
 * freed amid the heap goes to its size's bin while the bin has room, and a
 * request of that block size takes the bin's first block whole, without a
 * search.  A binned block is flagged free (so that a pointer to it is
 * refused and the shutdown report passes it over) and binned: merging, the
 * neighbours' bits and the fragment count treat it as a block in use, so
 * that it keeps its size for the next request of that size.  The bins are
 * emptied with the heap, when its last block in use is freed.  They hold at
 * most 8 blocks of each of the 30 sizes, about 33 KiB, in a heap of many
 * small blocks coming and going.
 */
#define VMEM_BINNED_BELOW 256u
#define VMEM_BIN_COUNT (VMEM_BINNED_BELOW / 8)
#define VMEM_BIN_DEPTH 8u
#define VMEM_BINNED_MAX_RESERVE 0x10000u
typedef struct VMEMBINS {
    VMEMADDR heads[VMEM_BIN_COUNT]; /* by block size / 8 */
    BYTE counts[VMEM_BIN_COUNT];
    /* Whole cache lines, so that the first block keeps its place within a
     * line whatever the tag's length: a block header just off a line start
     * made a pair of allocate and free a fifth slower. */
    BYTE unused[32];
} VMEMBINS;
static_assert(sizeof(VMEMBINS) % 64 == 0, "the first block keeps its place within a line");

static_assert(sizeof(BLOCKHEADER) == 8, "block header layout");
static_assert(sizeof(LARGEHEADER) == 16, "large header layout");
static_assert(__builtin_offsetof(HEAPREC, tagText) <= VMEM_HEAP_RECORD_ROOM, "heap record layout");

/* The arena's base as a number; 0 on the 32-bit face.  Set when the manager
 * initialises. */
extern uintptr_t g_vmemArenaBase;

static inline void *VMemAt(VMEMADDR address) {
    return address ? (void *)(g_vmemArenaBase + address) : NULL;
}
static inline VMEMADDR VMemAddr(const void *p) {
    return p ? (VMEMADDR)((uintptr_t)p - g_vmemArenaBase) : 0;
}
static inline BLOCKHEADER *VMemBlockAt(VMEMADDR address) {
    return (BLOCKHEADER *)VMemAt(address);
}
static inline HEAPREC *VMemHeapAt(VMEMADDR address) {
    return (HEAPREC *)VMemAt(address);
}
static inline VMEMADDR VMemHeapBase(const HEAPREC *heap) {
    return VMemAddr(heap);
}
/* A heap's bins, just before its first block. */
static inline VMEMBINS *VMemBinsOf(const HEAPREC *heap) {
    return (VMEMBINS *)(g_vmemArenaBase + heap->firstBlock) - 1;
}
/* Every bin emptied: only those that hold anything need it. */
static inline void VMemEmptyBins(HEAPREC *heap) {
    VMEMBINS *bins = VMemBinsOf(heap);
    for (DWORD mask = heap->binMask; mask; mask &= mask - 1) {
        bins->heads[__builtin_ctz(mask)] = 0;
        bins->counts[__builtin_ctz(mask)] = 0;
    }
    heap->binMask = 0;
}
/* The heap that the signature of one of its headers names. */
static inline HEAPREC *VMemHeapOfSignature(DWORD signature) {
    return VMemHeapAt((signature & 0xFFFFu) << 16);
}

/*
 * A large block's caller's pointer ends its block at a page end when the
 * protect option is on, so it and its large header may sit at any byte:
 * they are read and written by copying, never through a record pointer.
 */
static inline LARGEHEADER VMemLoadLargeHeader(const void *ptr) {
    LARGEHEADER large;
    __builtin_memcpy(&large, (const BYTE *)ptr - sizeof large, sizeof large);
    return large;
}
static inline void VMemStoreLargeHeader(void *ptr, const LARGEHEADER *large) {
    __builtin_memcpy((BYTE *)ptr - sizeof *large, large, sizeof *large);
}

/* The options read at initialisation. */
extern DWORD g_vmemDebugMemory;
extern DWORD g_vmemProtectMemory;
extern DWORD g_vmemDebugErrorOutput;

/* Counters of the whole manager, for tests and measurements. */
typedef struct VMEMSTATS {
    LONG regionsReserved; /* heaps, large blocks and the regions the cache keeps */
    LONG bytesCommitted;  /* committed in them */
    LONG regionsCached;   /* released heaps' regions the cache keeps */
    LONG bytesCached;     /* committed in those */
    LONG largeRegionsCached; /* freed large blocks' regions kept committed */
    LONG largeBytesCached;   /* committed in those */
    LONG largeRegionsLoaned; /* kept regions handed to live large blocks */
} VMEMSTATS;
void VMemGetStats(VMEMSTATS *stats);
void VMemCountRegion(LONG regions, LONG bytes);
/* Gives back a region's pages from `keep` bytes to `committed` bytes from
 * its base, keeping its address space, and counts them; returns the bytes
 * still committed (`committed` when the platform refuses). */
DWORD VMemDecommitBeyond(BYTE *base, DWORD committed, DWORD keep);

/* The manager (mem.cpp; the keys in tagkeys.cpp, the heaps in heaps.cpp). */
BOOL VMemInitialize(void);
DWORD VMemKeyOfTag(const char *tag, int line);
HVHEAP VMemCreateHeap(const char *tag, int line, DWORD key, DWORD listIndex,
                      DWORD commitStep, DWORD initialCommit, DWORD reserveSize);
void *VMemHeapAlloc(HVHEAP heap, DWORD flags, DWORD size);
BOOL VMemCheckBlock(void *ptr);
void VMemReleaseEmptyHeaps(void);
void VMemDestroyHeap(VMEMADDR *link);
/* The header and heap of a pointer that passed VMemCheckBlock. */
BLOCKHEADER *VMemHeaderOf(void *ptr);
HVHEAP VMemHeapOf(void *ptr);
/*
 * Called by the allocator when a heap's last block was freed and the heap
 * reset: the heap either stays linked for its key's next allocation (it
 * keeps no more than its first commit step and is its list's only empty
 * heap) or is marked for the release at the next allocation in another
 * heap.
 */
void VMemMarkHeapEmpty(HVHEAP heap);
/* For tests: the first heap of a tag (NULL when it has none), and the
 * first heap of a list (read without its lock). */
HVHEAP VMemFindHeap(const char *tag, int line);
HVHEAP VMemListHead(DWORD listIndex);
/* For tests: a list's lock taken and left as the public calls do, and how
 * it stands (lock.h tells the story of the bias). */
#define VMEM_LOCK_UNOWNED 0 /* not yet taken: its first taker will own it */
#define VMEM_LOCK_BIASED 1  /* its owner enters and leaves without a locked instruction */
#define VMEM_LOCK_PLAIN 2   /* a test-and-set for every thread, for good */
void VMemEnterList(DWORD listIndex);
void VMemLeaveList(DWORD listIndex);
DWORD VMemListLockState(DWORD listIndex);

/* The allocator inside one heap (heap.cpp); the heap's list lock held. */
void *VMemAllocBlock(HVHEAP heap, DWORD size);
void VMemFreeBlock(HVHEAP heap, BLOCKHEADER *block);
void *VMemResizeBlock(HVHEAP heap, void *ptr, BLOCKHEADER *block, DWORD newSize, DWORD flags);
void VMemSplitBlock(HVHEAP heap, BLOCKHEADER *block, DWORD *size, DWORD *padding);
BOOL VMemCommit(HVHEAP heap, DWORD endOffset);
void VMemCoalesce(HVHEAP heap);
void VMemShrinkBlock(HVHEAP heap, BLOCKHEADER *block, DWORD oldSize, DWORD newSize);
BOOL VMemGrowBlock(HVHEAP heap, BLOCKHEADER *block, DWORD oldSize, DWORD newSize);
DWORD VMemPageSize(void);

/* The size class of a block size: 0 to 8. */
static inline DWORD VMemSizeClass(DWORD size) {
    DWORD c = size / 32;
    return c > 8 ? 8 : c;
}

/*
 * The block size rule for a request of n bytes: large when protect memory is
 * on or n is above 65159; a check word with debug memory for a block that is
 * not large; 4 bytes of content for a large block (its placeholder).
 */
static inline void VMemBlockSize(DWORD n, BOOL *large, BOOL *check, DWORD *size, DWORD *padding) {
    *large = g_vmemProtectMemory || n > VMEM_LARGEST_SMALL_REQUEST;
    *check = g_vmemDebugMemory && !*large;
    DWORD content = *large ? 4 : n;
    DWORD raw = content + (DWORD)sizeof(BLOCKHEADER) + (*check ? 2 : 0);
    *size = (raw + 7) & ~7u;
    *padding = *size - raw;
}

#endif /* VELLUM_MEM_HEAP_H */
