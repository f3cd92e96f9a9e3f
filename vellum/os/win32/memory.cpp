/*
 * memory.cpp (win32) -- virtual memory through VirtualAlloc and VirtualFree.
 */
#include "vellum/os/memory.h"

void *VOsVirtualAlloc(void *address, DWORD size, DWORD type, DWORD protect) {
    return VirtualAlloc(address, size, type, protect);
}

BOOL VOsVirtualFree(void *address, DWORD size, DWORD type) {
    return VirtualFree(address, size, type);
}

DWORD VOsGetPageSize(void) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

DWORD VOsGetAllocationGranularity(void) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

/* A 32-bit process: memory addresses are plain addresses. */
void *VOsGetMemoryArenaBase(void) {
    return NULL;
}
