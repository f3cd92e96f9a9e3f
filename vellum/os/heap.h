/*
 * heap.h -- the process heap, for the few records that must not come
 * from the library's own memory manager (it may not be running, or be the
 * one reporting).
 */
#ifndef VELLUM_OS_HEAP_H
#define VELLUM_OS_HEAP_H

#include "vellum/os/types.h"

/* HeapAlloc on the process heap, zero-filled; NULL on failure. */
void *VOsHeapAlloc(DWORD size);

/* HeapFree on the process heap; NULL is ignored. */
BOOL VOsHeapFree(void *block);

#endif /* VELLUM_OS_HEAP_H */
