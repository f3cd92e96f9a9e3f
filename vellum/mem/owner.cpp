/*
 * owner.cpp -- the table of the manager's slots (owner.h): marking the
 * slots of heaps and large blocks as they come and go, and the full check
 * of a pointer handed back, which reads nothing of the pointer's memory
 * before the table has said it is the manager's.
 */
#include "vellum/mem/owner.h"

#include "vellum/err/err.h"

DWORD g_vmemSlots[VMEM_SLOT_COUNT];

static void SetSlots(VMEMADDR base, DWORD size, DWORD entry) {
    DWORD first = base >> VMEM_SLOT_SHIFT;
    DWORD count = (DWORD)(((uint64_t)size + (1u << VMEM_SLOT_SHIFT) - 1) >> VMEM_SLOT_SHIFT);
    for (DWORD slot = first; slot < first + count && slot < VMEM_SLOT_COUNT; slot++)
        __atomic_store_n(&g_vmemSlots[slot], entry, __ATOMIC_RELAXED);
}

void VMemOwnHeap(const HEAPREC *heap) {
    SetSlots(VMemHeapBase(heap), heap->reservedSize,
             VMemHeapBase(heap) | (heap->listIndex & 0xFFu) << 8 | VMEM_SLOT_HEAP);
}

void VMemDisownHeap(const HEAPREC *heap) {
    SetSlots(VMemHeapBase(heap), heap->reservedSize, 0);
}

void VMemOwnLarge(const void *ptr, const BLOCKHEADER *placeholder) {
    __atomic_store_n(&g_vmemSlots[VMemAddr(ptr) >> VMEM_SLOT_SHIFT], VMemAddr(placeholder) | VMEM_SLOT_LARGE,
                     __ATOMIC_RELAXED);
}

void VMemDisownLarge(const void *ptr) {
    __atomic_store_n(&g_vmemSlots[VMemAddr(ptr) >> VMEM_SLOT_SHIFT], 0u, __ATOMIC_RELAXED);
}

/* The list of the heap holding a large block's placeholder; FALSE when the
 * placeholder's slot names no heap. */
static BOOL ListOfLargeEntry(DWORD entry, DWORD *listIndex) {
    DWORD heapEntry = VMemSlotEntryAt(entry & ~VMEM_SLOT_KIND);
    if ((heapEntry & VMEM_SLOT_KIND) != VMEM_SLOT_HEAP)
        return FALSE;
    *listIndex = VMemListOfSlotEntry(heapEntry);
    return TRUE;
}

BOOL VMemListOfPointer(const void *ptr, DWORD *entry, DWORD *listIndex) {
    DWORD found = VMemSlotEntry(ptr);
    DWORD kind = found & VMEM_SLOT_KIND;
    if (kind == VMEM_SLOT_HEAP) {
        *entry = found;
        *listIndex = VMemListOfSlotEntry(found);
        return TRUE;
    }
    if (kind == VMEM_SLOT_LARGE && ListOfLargeEntry(found, listIndex)) {
        *entry = found;
        return TRUE;
    }
    VErrSetLastError(VELLUM_ERROR_INVALID_BLOCK);
    return FALSE;
}

static BOOL Refuse(DWORD code) {
    VErrSetLastError(code);
    return FALSE;
}

/* A large block: its placeholder, a block in use of a live heap of the
 * same list, must hold ptr as its caller's pointer. */
static BOOL FindLargeBlock(const void *ptr, DWORD entry, DWORD listIndex, HEAPREC **heap,
                           BLOCKHEADER **header) {
    VMEMADDR at = entry & ~VMEM_SLOT_KIND;
    DWORD heapEntry = VMemSlotEntryAt(at);
    if ((heapEntry & VMEM_SLOT_KIND) != VMEM_SLOT_HEAP || VMemListOfSlotEntry(heapEntry) != listIndex)
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    HEAPREC *owner = VMemHeapOfSlotEntry(heapEntry);
    BLOCKHEADER *placeholder = VMemBlockAt(at);
    if (!VMemBlockFitsHeap(owner, at, sizeof(BLOCKHEADER) * 2) ||
        (DWORD)placeholder->size > owner->top - at)
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    DWORD callersPointer;
    __builtin_memcpy(&callersPointer, placeholder + 1, sizeof callersPointer);
    if ((placeholder->flags & (VMEM_BLOCK_LARGE | VMEM_BLOCK_FREE | VMEM_BLOCK_INDIRECT)) != VMEM_BLOCK_LARGE ||
        placeholder->signature != owner->signature || callersPointer != VMemAddr(ptr))
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    *heap = owner;
    *header = placeholder;
    return TRUE;
}

BOOL VMemFindBlock(const void *ptr, DWORD entry, DWORD listIndex, HEAPREC **heap, BLOCKHEADER **header) {
    /* The entry may have changed between the look without the lock and
     * now. */
    if (VMemSlotEntry(ptr) != entry)
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    if ((entry & VMEM_SLOT_KIND) == VMEM_SLOT_LARGE)
        return FindLargeBlock(ptr, entry, listIndex, heap, header);
    HEAPREC *owner = VMemHeapOfSlotEntry(entry);
    VMEMADDR at = VMemAddr(ptr) - (DWORD)sizeof(BLOCKHEADER);
    /* The header must lie within the heap's blocks before it is read. */
    if (!VMemBlockFitsHeap(owner, at, sizeof(BLOCKHEADER)))
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    BLOCKHEADER *block = VMemBlockAt(at);
    if ((block->signature >> 16) != VMEM_SIGNATURE_MAGIC)
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    if (block->flags & VMEM_BLOCK_FREE)
        return Refuse(VELLUM_ERROR_BLOCK_NOT_ALLOCATED);
    /* A large block's placeholder holds no caller's pointer of its own. */
    if (block->signature != owner->signature || (block->flags & (VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT)) ||
        !VMemBlockFitsHeap(owner, at, block->size))
        return Refuse(VELLUM_ERROR_INVALID_BLOCK);
    *heap = owner;
    *header = block;
    return TRUE;
}
