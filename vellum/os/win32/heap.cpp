/*
 * heap.cpp -- the process heap.
 */
#include "vellum/os/heap.h"

// Hands out zero-filled blocks from the process heap and frees them there; freeing NULL succeeds.
void *VOsHeapAlloc(DWORD size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

BOOL VOsHeapFree(void *block)
{
    if (!block)
        return TRUE;
    return HeapFree(GetProcessHeap(), 0, block);
}
