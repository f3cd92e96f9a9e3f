/*
 * owner.h -- which memory is the manager's.  One entry for each 64 KiB
 * slot of the 32-bit address space (of the arena on a 64-bit host) names
 * the live heap whose region covers the slot, or the large block whose
 * caller's pointer lies in it.  A pointer handed back to the manager is
 * looked up here before any byte in front of it is read, so a pointer into
 * memory the manager never had, or has released since (a heap emptied and
 * given back, a large block's pages), is refused without touching it.
 *
 * Regions are reserved in whole 64 KiB granules on both faces, so no slot
 * is shared by two regions.  An entry changes only with the lock of the
 * list it names held: a heap's slots when the heap is created and
 * released, a large block's slot when its pages are had and released
 * (under the lock of its placeholder's heap).  So an entry read without a
 * lock says which lock to take, and read again with that lock held it
 * still holds or the pointer is refused.
 */
#ifndef VELLUM_MEM_OWNER_H
#define VELLUM_MEM_OWNER_H

#include <stdint.h>

#include "vellum/mem/heap.h"

#define VMEM_SLOT_SHIFT 16
#define VMEM_SLOT_COUNT 65536u
/* The kind in an entry's low two bits; 0 is a slot that is not the
 * manager's.  A heap's entry is its base (a multiple of 65536) with its list
 * index in bits 8 to 15; a large block's is its placeholder's address (a
 * multiple of 4). */
#define VMEM_SLOT_KIND 3u
#define VMEM_SLOT_HEAP 1u
#define VMEM_SLOT_LARGE 2u

extern DWORD g_vmemSlots[VMEM_SLOT_COUNT];

/* The entry of the slot a pointer lies in; 0 outside the arena. */
static inline DWORD VMemSlotEntry(const void *ptr) {
    uintptr_t offset = (uintptr_t)ptr - g_vmemArenaBase;
#if UINTPTR_MAX > 0xFFFFFFFFu
    if (offset >> 32)
        return 0;
#endif
    return __atomic_load_n(&g_vmemSlots[(DWORD)offset >> VMEM_SLOT_SHIFT], __ATOMIC_RELAXED);
}

static inline DWORD VMemSlotEntryAt(VMEMADDR address) {
    return __atomic_load_n(&g_vmemSlots[address >> VMEM_SLOT_SHIFT], __ATOMIC_RELAXED);
}

static inline HEAPREC *VMemHeapOfSlotEntry(DWORD entry) {
    return VMemHeapAt(entry & 0xFFFF0000u);
}

static inline DWORD VMemListOfSlotEntry(DWORD entry) {
    return (entry >> 8) & 0xFFu;
}

/* Whether a block of `size` bytes could start at `at` in a heap: between
 * its first block and its top, on the 8-byte steps its blocks take, and
 * ending by the top.  A block of 0 bytes is its header alone. */
static inline BOOL VMemBlockFitsHeap(const HEAPREC *heap, VMEMADDR at, DWORD size) {
    DWORD offset = at - heap->firstBlock;
    DWORD used = heap->top - heap->firstBlock;
    return offset < used && ((offset | size) & 7) == 0 && size >= sizeof(BLOCKHEADER) && size <= used - offset;
}

/*
 * The common free's check, with the lock of the heap's list held and the
 * slot entry that named the heap read again: the 8 bytes at `at` (the
 * caller's pointer less 8) are the header of a small block of the heap in
 * use without a check word.  FALSE sends the pointer to the full check.
 */
static inline BOOL VMemIsPlainBlockInUse(const HEAPREC *heap, const void *ptr, VMEMADDR at) {
    DWORD offset = at - heap->firstBlock;
    DWORD used = heap->top - heap->firstBlock;
    if (__builtin_expect(offset >= used || (offset & 7) != 0, 0))
        return FALSE;
    /* The header in its two words, as the allocation stored them, so that
     * each load is served by its store (one load over both would wait for
     * them to reach the cache). */
    DWORD sizeAndFlags, signature;
    __builtin_memcpy(&sizeAndFlags, (const BYTE *)ptr - 8, sizeof sizeAndFlags);
    __builtin_memcpy(&signature, (const BYTE *)ptr - 4, sizeof signature);
    const DWORD special = (DWORD)(VMEM_BLOCK_FREE | VMEM_BLOCK_CHECKED | VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT) << 24;
    DWORD size = sizeAndFlags & 0xFFFFu;
    /* The size: a multiple of 8, at least the header, ending by the top. */
    return signature == heap->signature && (sizeAndFlags & special) == 0 && (size & 7) == 0 &&
           size - (DWORD)sizeof(BLOCKHEADER) <= used - offset - (DWORD)sizeof(BLOCKHEADER);
}

/* Marks the slots of a new heap's region as its own, and clears them
 * before the region is released; the heap's list lock held. */
void VMemOwnHeap(const HEAPREC *heap);
void VMemDisownHeap(const HEAPREC *heap);
/* The same for the slot of a large block's caller's pointer; the lock of
 * its placeholder's heap held. */
void VMemOwnLarge(const void *ptr, const BLOCKHEADER *placeholder);
void VMemDisownLarge(const void *ptr);

/*
 * The list whose lock guards ptr's block, with the slot entry it was found
 * by: FALSE with VELLUM_ERROR_INVALID_BLOCK when ptr lies in no slot of the
 * manager.  Reads nothing but the table.
 */
BOOL VMemListOfPointer(const void *ptr, DWORD *entry, DWORD *listIndex);

/*
 * With the lock VMemListOfPointer named held: the heap and the header of
 * ptr's block when ptr is a block in use handed out by the manager (its
 * check word not looked at), else FALSE with the reason as the last error
 * (VELLUM_ERROR_INVALID_BLOCK, or VELLUM_ERROR_BLOCK_NOT_ALLOCATED for a
 * header that says it is free).
 */
BOOL VMemFindBlock(const void *ptr, DWORD entry, DWORD listIndex, HEAPREC **heap, BLOCKHEADER **header);

#endif /* VELLUM_MEM_OWNER_H */
