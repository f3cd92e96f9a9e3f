/*
 * heaps.h -- the 256 heap lists, each with its lock, and the heaps'
 * lifecycle: making a heap (in a cached region when the cache has one),
 * an emptied heap staying linked or being released, the bounded cache of
 * released regions, and the release of every heap at shutdown.  The lookups
 * the public calls make on their common paths are inline here; the rest is
 * in heaps.cpp.
 */
#ifndef VELLUM_MEM_HEAPS_H
#define VELLUM_MEM_HEAPS_H

#include "vellum/mem/heapfast.h"
#include "vellum/mem/lock.h"

/* The lists' locks, one a list, in list order; each also remembers the
 * first heap of the key last looked up in its list. */
extern VMEMLOCK g_vmemListLocks[VMEM_LIST_COUNT];

/* Every list's lock and the region cache's made free (at initialisation). */
void VMemInitLists(void);

/* Every region the cache of released heaps keeps given back to the system. */
void VMemEmptyRegionCache(void);

/* Every heap unlinked and released, the blocks still in use reported
 * (VMemDestroyHeap), and the region cache emptied: the end of VMemDestroy. */
void VMemReleaseAllHeaps(void);

/* The fatal end of a request that cannot be met (mem.cpp): the error shown,
 * the process ended. */
void VMemFatalError(DWORD code, const char *name, int line);

/* A list's lock for the common paths: its address in one register, so that
 * every field is reached from it (the compiler would otherwise rebuild the
 * address for each atomic access). */
static inline VMEMLOCK *ListLock(DWORD listIndex) {
    VMEMLOCK *lock = &g_vmemListLocks[listIndex];
    __asm__("" : "+r"(lock));
    return lock;
}

/* The walk behind FirstHeapOfKey, remembering what it found. */
HEAPREC *VMemWalkToFirstHeapOfKey(DWORD listIndex, DWORD key);

/* The first heap of a key in its list, NULL when it has none; the list's
 * lock held. */
static inline HEAPREC *FirstHeapOfKey(DWORD listIndex, DWORD key) {
    VMEMLOCK *lock = &g_vmemListLocks[listIndex];
    if (__builtin_expect(lock->firstHeapKey == key, 1))
        return lock->firstHeap;
    return VMemWalkToFirstHeapOfKey(listIndex, key);
}

/* After a heap was linked into a list or taken out of it. */
static inline void ForgetFirstHeap(DWORD listIndex) {
    g_vmemListLocks[listIndex].firstHeapKey = 0;
}
#endif /* VELLUM_MEM_HEAPS_H */
