/*
 * memory.h -- virtual memory: reserving, committing, decommitting and
 * releasing address space, the page size and the allocation granularity.
 *
 * The calls mirror VirtualAlloc and VirtualFree.  A reservation starts at a
 * multiple of the allocation granularity (65536 bytes); commits and
 * decommits work on whole pages.
 *
 * On 64-bit POSIX every reservation is carved from one arena of 4 GiB of
 * address space, itself reserved on first use, so that the memory manager can
 * keep 32-bit addresses in its block headers as offsets from the arena's base
 * (VOsGetMemoryArenaBase).  On the 32-bit Windows face the base is 0 and the
 * offsets are plain addresses.
 */
#ifndef VELLUM_OS_MEMORY_H
#define VELLUM_OS_MEMORY_H

#include "vellum/os/types.h"

#ifndef _WIN32
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#endif

/*
 * VirtualAlloc.  With address NULL and MEM_RESERVE, reserves `size` bytes
 * anywhere (with MEM_COMMIT as well, commits them at once); with an address
 * inside a reservation and MEM_COMMIT, commits the pages covering
 * [address, address + size).  `protect` is PAGE_NOACCESS, PAGE_READONLY or
 * PAGE_READWRITE.  Returns the start of the region (or of the first committed
 * page), or NULL with the reason as the last error (8 when no address space
 * is left, 87 for bad arguments, 487 for an address outside a reservation).
 */
void *VOsVirtualAlloc(void *address, DWORD size, DWORD type, DWORD protect);

/*
 * VirtualFree.  MEM_DECOMMIT returns the pages covering
 * [address, address + size) to the reserved state; MEM_RELEASE with size 0
 * releases the whole reservation that starts at `address`.
 */
BOOL VOsVirtualFree(void *address, DWORD size, DWORD type);

/* The system's page size and allocation granularity (GetSystemInfo). */
DWORD VOsGetPageSize(void);
DWORD VOsGetAllocationGranularity(void);

/*
 * The address that 32-bit memory addresses are counted from: the base of
 * the 4 GiB arena on 64-bit POSIX (reserved on the first call), NULL on
 * the 32-bit Windows face.  Every reservation lies within 4 GiB of it.
 */
void *VOsGetMemoryArenaBase(void);

#endif /* VELLUM_OS_MEMORY_H */
