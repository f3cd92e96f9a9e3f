/*
 * mapping.cpp (win32) -- files mapped into memory.
 */
#include "vellum/os/mapping.h"

// Creates mapping objects and maps and unmaps views of them; a view keeps its mapping alive even
// after the mapping's handle is closed.
HANDLE VOsCreateFileMapping(HANDLE file, DWORD protection, DWORD maximumHigh,
                            DWORD maximumLow, const char *name)
{
    return CreateFileMappingA(file, NULL, protection, maximumHigh, maximumLow, name);
}

void *VOsMapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                       size_t bytes)
{
    // The offset must be a multiple of the allocation granularity.
    return MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes);
}

BOOL VOsUnmapViewOfFile(const void *view)
{
    return UnmapViewOfFile(view);
}
