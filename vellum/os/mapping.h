/*
 * mapping.h -- a file mapped read-only into memory.
 *
 * The calls mirror CreateFileMappingA, MapViewOfFile and UnmapViewOfFile;
 * the mapping is closed with VOsCloseHandle.  The POSIX backend maps with
 * mmap and supports what the library asks for: read-only mappings of the
 * whole file (a maximum size of 0) and read views from a given offset.
 */
#ifndef VELLUM_OS_MAPPING_H
#define VELLUM_OS_MAPPING_H

#include <stddef.h>

#include "vellum/os/types.h"

#ifndef _WIN32
#define PAGE_READONLY 0x02u
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_READ 0x0004u
#endif

/* CreateFileMappingA with no security attributes: NULL with the reason as
 * the last error (1006 for an empty file, as on Windows). */
HANDLE VOsCreateFileMapping(HANDLE file, DWORD protection, DWORD maximumHigh,
                            DWORD maximumLow, const char *name);

/* MapViewOfFile: `bytes` 0 maps from the offset to the end of the file.
 * NULL with the reason as the last error. */
void *VOsMapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                       size_t bytes);

BOOL VOsUnmapViewOfFile(const void *view);

#endif /* VELLUM_OS_MAPPING_H */
