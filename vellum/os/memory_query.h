/*
 * memory_query.h -- questions about the address space: whether memory can
 * be read or written, and which allocation (module) an address lies in.
 *
 * On POSIX the answers come from /proc/self/maps and dladdr; nothing here
 * touches the memory asked about, so no fault is ever taken.
 */
#ifndef VELLUM_OS_MEMORY_QUERY_H
#define VELLUM_OS_MEMORY_QUERY_H

#include "vellum/os/types.h"

/* IsBadReadPtr / IsBadWritePtr: TRUE when some byte of the `size` bytes at
 * `address` cannot be read (written).  A size of 0 is never bad. */
BOOL VOsIsBadReadPtr(const void *address, ULONG_PTR size);
BOOL VOsIsBadWritePtr(void *address, ULONG_PTR size);

/*
 * VirtualQuery, as far as the library needs it: the allocation base of the
 * region holding `address` (for code, the base of its module), NULL for a
 * region that is not allocated.  FALSE when the address cannot be queried.
 * On POSIX the base of a loaded object is its load address (dladdr) and
 * other mappings give the start of their mapping.
 */
BOOL VOsQueryAllocationBase(const void *address, void **allocationBase);

/*
 * The file name of the module loaded at `base` (GetModuleFileNameA on that
 * module): the number of characters written, 0 when the region has no
 * file.  A path that does not fit is cut to size - 1 characters.
 */
DWORD VOsGetModuleFileNameAt(const void *base, char *buffer, DWORD size);

#endif /* VELLUM_OS_MEMORY_QUERY_H */
