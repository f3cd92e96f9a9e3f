/*
 * mem.cpp -- the memory manager's public calls: the options and the
 * initialisation, allocation, free and resize with the validation of the
 * caller's pointers, and the shutdown.  The list locks are in lock.cpp, the
 * tag keys in tagkeys.cpp, the heap lists and the heaps' lifecycle in
 * heaps.cpp, and the work inside one heap in heap.cpp.
 *
 * The initialised flag and the common-path bound are read without a lock;
 * they are kept in relaxed atomic loads and stores so that the unlocked
 * reads are well defined.
 */
#include "vellum/mem/heaps.h"
#include "vellum/mem/owner.h"
#include "vellum/mem/tagkeys.h"

#include "vellum/err/err.h"
#include "vellum/os/barrier.h"
#include "vellum/os/debug.h"
#include "vellum/os/memory.h"
#include "vellum/os/process.h"
#include "vellum/os/sync.h"
#include "vellum/reg/reg.h"
#include "vellum/str/str.h"

uintptr_t g_vmemArenaBase;
DWORD g_vmemDebugMemory;
DWORD g_vmemProtectMemory;
DWORD g_vmemDebugErrorOutput;
DWORD g_vmemLargeFrom = VMEM_LARGEST_SMALL_REQUEST + 1;
DWORD g_vmemCheckBytes;

static int s_initialized;
/* Requests below it take VMemAlloc's common path: 0 while the manager is
 * not initialised or gives small blocks a check word, else g_vmemLargeFrom. */
static DWORD s_commonBelow;

/* The critical-error display, installed by the layer above at start-up. */
static VMEMFATALPROC s_fatalErrorProc;

VMEMFATALPROC VMemSetFatalErrorProc(VMEMFATALPROC proc) {
    return __atomic_exchange_n(&s_fatalErrorProc, proc, __ATOMIC_ACQ_REL);
}

static void VMemFatal(DWORD code, const char *name, int line) {
    VMEMFATALPROC show = __atomic_load_n(&s_fatalErrorProc, __ATOMIC_ACQUIRE);
    if (show)
        show(code, name, line, NULL, FALSE, 1);
    VOsTerminateProcess(VOsGetCurrentProcess(), 1);
}

void VMemFatalError(DWORD code, const char *name, int line) {
    VMemFatal(code, name, line);
}

static DWORD LoadOption(const char *value) {
    DWORD number = 0;
    if (!VRegLoadDword("Internal", value, 0, &number))
        number = 0;
    return number;
}

BOOL VMemInitialize(void) {
    if (LOAD(s_initialized))
        return TRUE;
    /* A 64-bit host keeps its 32-bit addresses inside the arena; without it
     * the manager cannot run. */
    void *arena = VOsGetMemoryArenaBase();
    if (arena == NULL && sizeof(void *) > 4)
        return FALSE;
    g_vmemArenaBase = (uintptr_t)arena;

    /* The registry reads do not allocate through the manager.  A missing
     * value must not leave its code as the caller's last error. */
    DWORD lastError = VErrGetLastError();
    g_vmemDebugMemory = LoadOption("Debug Memory");
    g_vmemProtectMemory = LoadOption("Protect Memory");
    g_vmemDebugErrorOutput = LoadOption("Debug Error Output");
    g_vmemLargeFrom = g_vmemProtectMemory ? 0 : VMEM_LARGEST_SMALL_REQUEST + 1;
    g_vmemCheckBytes = g_vmemDebugMemory ? 2 : 0;
    VErrSetLastError(lastError);

    g_vmemBiasAllowed = VMEM_BIASED_LOCKS && VOsProcessBarrierAvailable();
    VMemInitLists();
    STORE(s_commonBelow, g_vmemCheckBytes ? 0 : g_vmemLargeFrom);
    STORE(s_initialized, TRUE);
    return TRUE;
}

/* The fatal end of a request that could not be met, with the heap's list
 * lock held. */
static __attribute__((noinline, cold)) void HeapAllocFailed(HEAPREC *heap) {
    VMemLockLeave(&g_vmemListLocks[heap->listIndex]);
    if (heap->tagText[0])
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, heap->tagText, heap->line);
    else
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, "VMemHeapAlloc()", -1);
}

static inline void *HeapAlloc(HEAPREC *heap, DWORD flags, DWORD size) {
    if (__builtin_expect(size > VMEM_MAX_REQUEST, 0)) {
        VMemLockLeave(&g_vmemListLocks[heap->listIndex]);
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, heap->tagText, heap->line);
    }
    void *ptr = VMemAllocBlockInline(heap, size);
    if (__builtin_expect(ptr == NULL, 0))
        HeapAllocFailed(heap);
    if (flags & VMEM_ZERO)
        VMemZero(ptr, size);
    return ptr;
}

void *VMemHeapAlloc(HVHEAP heap, DWORD flags, DWORD size) {
    return HeapAlloc(heap, flags, size);
}

static inline BLOCKHEADER *HeaderOf(void *ptr) {
    BYTE flags = ((const BYTE *)ptr)[-5];
    if (__builtin_expect(flags & VMEM_BLOCK_INDIRECT, 0))
        return VMemBlockAt(VMemLoadLargeHeader(ptr).placeholder);
    return (BLOCKHEADER *)ptr - 1;
}

BLOCKHEADER *VMemHeaderOf(void *ptr) {
    return HeaderOf(ptr);
}

HVHEAP VMemHeapOf(void *ptr) {
    return VMemHeapOfSignature(VMemHeaderOf(ptr)->signature);
}

/*
 * Validation in two halves.  The first reads only the table of the
 * manager's slots (owner.h) and names the list whose lock guards the block;
 * the second, with that lock held, finds the block in its heap before
 * reading its header, and then the check word.
 */
static inline BOOL CheckPointer(void *ptr, DWORD *entry, DWORD *listIndex) {
    if (__builtin_expect(ptr == NULL, 0)) {
        VErrSetLastError(VELLUM_ERROR_FREE_NULL);
        return FALSE;
    }
    return VMemListOfPointer(ptr, entry, listIndex);
}

static __attribute__((noinline)) void CheckWord(const BLOCKHEADER *header) {
    const BYTE *check = (const BYTE *)header + header->size - header->padding - 2;
    if ((WORD)(check[0] | check[1] << 8) != VMEM_CHECK_WORD)
        VErrSetLastError(VELLUM_ERROR_BLOCK_CORRUPT);
}

static inline BOOL CheckHeader(const BLOCKHEADER *header) {
    BYTE flags = header->flags;
    if (__builtin_expect(flags & (VMEM_BLOCK_FREE | VMEM_BLOCK_CHECKED), 0)) {
        if (flags & VMEM_BLOCK_FREE) {
            VErrSetLastError(VELLUM_ERROR_BLOCK_NOT_ALLOCATED);
            return FALSE;
        }
        CheckWord(header);
    }
    return TRUE;
}

/* The whole check with the block's list lock held: the block's heap and
 * header, or FALSE with the reason as the last error. */
static BOOL FindAndCheckBlock(void *ptr, DWORD entry, DWORD listIndex, HEAPREC **heap, BLOCKHEADER **header) {
    return VMemFindBlock(ptr, entry, listIndex, heap, header) && CheckHeader(*header);
}

BOOL VMemCheckBlock(void *ptr) {
    DWORD entry, listIndex;
    if (!CheckPointer(ptr, &entry, &listIndex))
        return FALSE;
    HEAPREC *heap;
    BLOCKHEADER *header;
    VMEMLOCK *lock = &g_vmemListLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    BOOL valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
    VMemLockLeaveAs(lock, fast);
    return valid;
}

/* The first call's set-up, and the fatal end when it fails. */
static __attribute__((noinline)) void InitializeOrDie(const char *name) {
    if (!VMemInitialize())
        VMemFatal(VELLUM_ERROR_MEMORY_NOT_INITIALIZED, name, -1);
}

/* A tag's first heap, out of the common path. */
static __attribute__((noinline)) HEAPREC *CreateFirstHeap(const char *tag, int line, DWORD key) {
    return VMemCreateHeap(tag, line, key, key & 0xFF, 4096, 4096, 65536);
}

/* The rest of VMemAlloc once the heap is known, its lock held. */
static __attribute__((noinline)) void *AllocInHeap(HEAPREC *heap, VMEMLOCK *lock, BOOL fast, DWORD size,
                                                   DWORD flags) {
    void *ptr = HeapAlloc(heap, flags, size);
    VMemLockLeaveAs(lock, fast);
    HEAPREC *emptied = LOAD(g_vmemLastEmptied);
    if (__builtin_expect(emptied != NULL, 0) && emptied != heap)
        VMemReleaseEmptyHeaps();
    return ptr;
}

/* VMemAlloc in full, for every request the common path leaves aside. */
static __attribute__((noinline)) void *AllocGeneral(DWORD size, const char *tag, int line, DWORD flags) {
    if (__builtin_expect(!LOAD(s_initialized), 0))
        InitializeOrDie("VMemAlloc()");
    DWORD key = KeyOfTag(tag, line);
    DWORD listIndex = key & 0xFF;
    VMEMLOCK *lock = &g_vmemListLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    HEAPREC *heap = FirstHeapOfKey(listIndex, key);
    if (__builtin_expect(heap == NULL, 0))
        heap = CreateFirstHeap(tag, line, key);
    return AllocInHeap(heap, lock, fast, size, flags);
}

static __attribute__((noinline)) void *ReleaseEmptyHeapsAndReturn(void *ptr) {
    VMemReleaseEmptyHeaps();
    return ptr;
}

/*
 * VMemAlloc's common path once the list's lock is taken (by the owner's
 * fast way when `fast`, a constant in each of its two copies, so that the
 * way out needs no test): the heap the list remembers for the key, and a
 * block from its top.  Everything else (another key remembered, a free list
 * that could serve, merging due, pages to commit) goes out by a tail call.
 */
static inline __attribute__((always_inline)) void *AllocCommon(VMEMLOCK *lock, DWORD key, DWORD size,
                                                               const char *tag, int line, DWORD flags,
                                                               BOOL fast) {
    HEAPREC *heap = lock->firstHeap;
    if (__builtin_expect(lock->firstHeapKey != key, 0)) {
        VMemLockLeaveAs(lock, fast);
        return AllocGeneral(size, tag, line, flags);
    }
    DWORD raw = size + (DWORD)sizeof(BLOCKHEADER);
    DWORD blockSize = (raw + 7) & ~7u;
    DWORD c = VMemSizeClass(blockSize);
    VMEMADDR top = heap->top;
    /* From the top only when no bin and no free list could serve the
     * request and no merging is due (its own list being empty, at 4
     * fragments). */
    if (__builtin_expect(((heap->listMask >> c) | heap->binMask) != 0 || heap->fragmentCount >= 4 ||
                             top - VMemHeapBase(heap) + blockSize > heap->committedSize,
                         0))
        return AllocInHeap(heap, lock, fast, size, flags);
    heap->top = top + blockSize;
    heap->blockCount++;
    BLOCKHEADER *block = (BLOCKHEADER *)(g_vmemArenaBase + top);
    /* The header's first four bytes in one store (size, padding, no flags;
     * both faces are little-endian), then the signature. */
    DWORD sizeAndPadding = blockSize | (blockSize - raw) << 16;
    __builtin_memcpy(block, &sizeAndPadding, sizeof sizeAndPadding);
    block->signature = heap->signature;
    VMemLockLeaveAs(lock, fast);
    HEAPREC *emptied = LOAD(g_vmemLastEmptied);
    if (__builtin_expect(emptied != NULL, 0) && emptied != heap)
        return ReleaseEmptyHeapsAndReturn(block + 1);
    return block + 1;
}

/*
 * The common request, with no call and so no stack frame of its own: a
 * small block without zeroing or check word, for a cached tag whose heap
 * its list remembers, taken from the heap's top within its committed pages
 * while no free list could serve it, the lock taken without waiting.
 * Anything else goes the whole way, found out before anything has changed.
 */
void *VMemAlloc(DWORD size, const char *tag, int line, DWORD flags) {
    /* Below s_commonBelow: initialised, and neither large nor checked. */
    if (__builtin_expect(size >= LOAD(s_commonBelow) || (flags & VMEM_ZERO), 0))
        return AllocGeneral(size, tag, line, flags);
    DWORD key;
    if (__builtin_expect(!CachedKeyOfTag(tag, line, &key), 0))
        return AllocGeneral(size, tag, line, flags);
    VMEMLOCK *lock = ListLock(key & 0xFF);
    if (__builtin_expect(VMemLockEnterAsOwner(lock), 1))
        return AllocCommon(lock, key, size, tag, line, flags, TRUE);
    if (__builtin_expect(VMemLockTryEnterHeld(lock), 1))
        return AllocCommon(lock, key, size, tag, line, flags, FALSE);
    return AllocGeneral(size, tag, line, flags);
}

/* VMemFree in full, for every block the common path leaves aside. */
static __attribute__((noinline)) BOOL FreeGeneral(void *ptr) {
    if (__builtin_expect(!LOAD(s_initialized), 0) && !VMemInitialize()) {
        VErrSetLastError(VELLUM_ERROR_MEMORY_NOT_INITIALIZED);
        return FALSE;
    }
    DWORD entry, listIndex;
    if (!CheckPointer(ptr, &entry, &listIndex))
        return FALSE;
    VMEMLOCK *lock = &g_vmemListLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    HEAPREC *heap;
    BLOCKHEADER *header;
    BOOL valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
    if (valid)
        VMemFreeBlockInline(heap, header);
    VMemLockLeaveAs(lock, fast);
    return valid;
}

/* VMemFree's common path once the heap's list lock is taken (`fast` as
 * for AllocCommon): a valid small block in use without a check word. */
static inline __attribute__((always_inline)) BOOL FreeCommon(VMEMLOCK *lock, const DWORD *slot, DWORD entry,
                                                             HEAPREC *heap, void *ptr, VMEMADDR at, BOOL fast) {
    if (__builtin_expect(__atomic_load_n(slot, __ATOMIC_RELAXED) != entry || !VMemIsPlainBlockInUse(heap, ptr, at), 0)) {
        VMemLockLeaveAs(lock, fast);
        return FreeGeneral(ptr);
    }
    BLOCKHEADER *block = (BLOCKHEADER *)ptr - 1;
    VMemFreeBlockRestInline(heap, block, block->flags);
    VMemLockLeaveAs(lock, fast);
    return TRUE;
}

/*
 * The common free, with no call: a valid small block in use without a
 * check word, the lock taken without waiting.  Anything else goes the whole
 * way, the lock left first.
 */
BOOL VMemFree(void *ptr, const char *tag, int line, DWORD flags) {
    if (__builtin_expect(!LOAD(s_initialized) || ptr == NULL, 0))
        return FreeGeneral(ptr);
    /* Nothing before the pointer is read until the table says whose slot
     * it lies in; a large block's slot goes the whole way. */
    uintptr_t offset = (uintptr_t)ptr - g_vmemArenaBase;
    if (sizeof(void *) > 4 && __builtin_expect(offset >> 16 >= VMEM_SLOT_COUNT, 0))
        return FreeGeneral(ptr);
    const DWORD *slot = &g_vmemSlots[offset >> 16];
    DWORD entry = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (__builtin_expect((entry & VMEM_SLOT_KIND) != VMEM_SLOT_HEAP, 0))
        return FreeGeneral(ptr);
    VMEMADDR at = (VMEMADDR)offset - (DWORD)sizeof(BLOCKHEADER);
    HEAPREC *heap = (HEAPREC *)((BYTE *)ptr - (offset - (entry & 0xFFFF0000u)));
    VMEMLOCK *lock = ListLock(VMemListOfSlotEntry(entry));
    if (__builtin_expect(VMemLockEnterAsOwner(lock), 1))
        return FreeCommon(lock, slot, entry, heap, ptr, at, TRUE);
    if (__builtin_expect(VMemLockTryEnterHeld(lock), 1))
        return FreeCommon(lock, slot, entry, heap, ptr, at, FALSE);
    return FreeGeneral(ptr);
}

void *VMemReAlloc(void *ptr, DWORD size, const char *tag, int line, DWORD flags) {
    if (!LOAD(s_initialized))
        InitializeOrDie("VMemReAlloc()");
    void *result = NULL;
    DWORD entry, listIndex;
    BOOL valid = CheckPointer(ptr, &entry, &listIndex);
    if (valid) {
        VMEMLOCK *lock = &g_vmemListLocks[listIndex];
        VMemLockEnter(lock);
        HEAPREC *heap;
        BLOCKHEADER *header;
        valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
        if (valid)
            result = VMemResizeBlock(heap, ptr, header, size, flags);
        VMemLockLeave(lock);
    }
    if (!valid) {
        /* The check's code stays as the last error. */
        DWORD reason = VErrGetLastError();
        result = VMemAlloc(size, tag, line, flags);
        VErrSetLastError(reason);
    }
    return result;
}

BOOL VMemDestroy(void) {
    if (!LOAD(s_initialized))
        return TRUE;
    STORE(s_commonBelow, (DWORD)0);
    STORE(s_initialized, FALSE);
    VMemReleaseAllHeaps();
    return TRUE;
}
