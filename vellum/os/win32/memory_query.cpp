/*
 * memory_query.cpp (win32) -- readable and writable memory, allocation
 * bases.
 */
#include "vellum/os/memory_query.h"

// Probes memory for access and traces an address to its allocation and module.
BOOL VOsIsBadReadPtr(const void *address, ULONG_PTR size)
{
    return IsBadReadPtr(address, size);
}

BOOL VOsIsBadWritePtr(void *address, ULONG_PTR size)
{
    return IsBadWritePtr(address, size);
}

BOOL VOsQueryAllocationBase(const void *address, void **allocationBase)
{
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery returns 0 on failure, and `*allocationBase` is then left untouched.
    if (!VirtualQuery(address, &info, sizeof(info)))
        return FALSE;
    *allocationBase = info.AllocationBase;
    return TRUE;
}

DWORD VOsGetModuleFileNameAt(const void *base, char *buffer, DWORD size)
{
    // A module's handle is its load address, so an allocation base can serve as one.
    DWORD length = GetModuleFileNameA((HMODULE)base, buffer, size);
    if (length >= size && size > 0)
        buffer[size - 1] = '\0';
    return length;
}
