/*
 * heap.cpp -- the process heap on POSIX: the C run-time's allocator.
 */
#include <stdlib.h>

#include "vellum/os/error.h"
#include "vellum/os/heap.h"

void *VOsHeapAlloc(DWORD size)
{
    void *block = calloc(1, size ? size : 1);
    if (!block)
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

BOOL VOsHeapFree(void *block)
{
    free(block);
    return TRUE;
}
