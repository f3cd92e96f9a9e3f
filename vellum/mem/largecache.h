/*
 * largecache.h -- the bounded cache of freed large blocks' regions, kept
 * committed.  A program that frees a large block and soon makes another
 * (a growing array made again, a buffer per file) would otherwise give the
 * pages back to the system and fault every one of them in again, zeroed,
 * at the next block.  So a freed large block's region, with its address
 * space and its pages, is kept, and the next large request whose pages fit
 * in its reservation is placed in it.
 *
 * The bound: at most VMEM_LARGE_KEPT regions, each keeping at most
 * VMEM_LARGE_KEEP_MAX bytes committed, so at most 2 x 16 MiB = 32 MiB of
 * memory beyond what the live blocks use, and 2 x 64 MiB of address space.
 * A region handed out keeps its slot while its block lives ("on loan"),
 * since its pages beyond the block's own stay committed with it; so the
 * bound holds for the cached regions and the loaned extra pages together.
 * VMemDestroy gives every cached region back.  (A request the system
 * refuses stays fatal, as it always was: the caches are not emptied for a
 * second try, so that one refusal ends the process the same way whatever
 * the caches hold.)
 *
 * Every call takes the cache's own plain lock; none is made with it held.
 */
#ifndef VELLUM_MEM_LARGECACHE_H
#define VELLUM_MEM_LARGECACHE_H

#include "vellum/os/types.h"

#define VMEM_LARGE_KEPT 3
#define VMEM_LARGE_KEEP_MAX 0x1000000u
#define VMEM_LARGE_LOAN_FACTOR 8u

/*
 * A cached region whose reservation holds `pages` bytes (whole pages from
 * its base): of those, the one with the fewest pages committed that hold
 * the block, else the one with the most.  Its base, with *reserved and
 * *committed (bytes from the base) set, or NULL when none fits.  It stays
 * on loan while its block lives.
 */
void *VMemTakeLargeRegion(DWORD pages, DWORD *reserved, DWORD *committed);

/* The bytes committed from a large region's base when it is on loan (at
 * least the block's own pages), else 0. */
DWORD VMemLoanedCommit(const void *base);

/* A loaned region's pages changed: `committed` bytes from its base are
 * committed now. */
void VMemLoanCommitted(const void *base, DWORD committed);

/*
 * A freed large block's region of `reserved` bytes with `committed` bytes
 * committed from its base: kept (trimmed to the bound) when the cache has
 * room or it was on loan, TRUE; else FALSE and the caller releases it.
 */
BOOL VMemKeepLargeRegion(void *base, DWORD reserved, DWORD committed);

/* Every cached region given back to the system (loaned ones stay with
 * their blocks). */
void VMemEmptyLargeCache(void);

/* For tests and measurements: the regions the cache keeps and the bytes
 * committed in them, and the regions on loan. */
void VMemLargeCacheStats(LONG *regions, LONG *bytes, LONG *loaned);

#endif /* VELLUM_MEM_LARGECACHE_H */
