/*
 * memory.cpp (posix) -- virtual memory in one 4 GiB arena.
 *
 * The arena is reserved inaccessible (PROT_NONE, no swap reserved) on first
 * use, aligned to 64 KiB, and never given back.  Reservations are runs of
 * 64 KiB granules in it, found first fit in a bitmap; committing is
 * mprotect, decommitting and releasing map fresh inaccessible pages over the
 * range so that the system takes the old ones back.  Granule 0 is never
 * handed out, so an offset of 0 from the base never names a reservation.
 */
#include "vellum/os/memory.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"

static_assert(sizeof(void *) == 8, "the arena is for 64-bit hosts");

#define ARENA_GRANULE 0x10000u
#define ARENA_GRANULES 0x10000u /* 4 GiB */
#define ARENA_SIZE ((uint64_t)ARENA_GRANULE * ARENA_GRANULES)
#define ARENA_NONE 0xFFFFFFFFu

static pthread_mutex_t s_arenaLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t s_arenaOnce = PTHREAD_ONCE_INIT;
static uint8_t *s_arenaBase;
static uint64_t s_used[ARENA_GRANULES / 64];      /* one bit a granule */
static uint32_t s_regionStart[ARENA_GRANULES];    /* used granule: first granule of its region */
static uint32_t s_regionLength[ARENA_GRANULES];   /* first granule: the region's length */
static uint32_t s_firstFreeHint;                  /* no free granule lies below it */

static void ArenaReserve(void) {
    size_t span = (size_t)ARENA_SIZE + ARENA_GRANULE;
    void *raw = mmap(NULL, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED)
        return;
    uintptr_t start = ((uintptr_t)raw + ARENA_GRANULE - 1) & ~(uintptr_t)(ARENA_GRANULE - 1);
    uintptr_t end = start + (uintptr_t)ARENA_SIZE;
    if (start > (uintptr_t)raw)
        munmap(raw, start - (uintptr_t)raw);
    if ((uintptr_t)raw + span > end)
        munmap((void *)end, (uintptr_t)raw + span - end);
    s_arenaBase = (uint8_t *)start;
    s_used[0] = 1; /* granule 0 stays out of use */
    s_regionStart[0] = ARENA_NONE;
    s_firstFreeHint = 1;
}

static BOOL ArenaReady(void) {
    pthread_once(&s_arenaOnce, ArenaReserve);
    return s_arenaBase != NULL;
}

static inline BOOL GranuleUsed(uint32_t g) {
    return (s_used[g >> 6] >> (g & 63)) & 1;
}

static void MarkGranules(uint32_t first, uint32_t count, BOOL used) {
    for (uint32_t g = first; g < first + count; g++) {
        if (used) {
            s_used[g >> 6] |= (uint64_t)1 << (g & 63);
            s_regionStart[g] = first;
        } else {
            s_used[g >> 6] &= ~((uint64_t)1 << (g & 63));
            s_regionStart[g] = ARENA_NONE;
        }
    }
}

/* First fit for `count` free granules; ARENA_NONE when there is no room. */
static uint32_t FindFreeRun(uint32_t count) {
    uint32_t g = s_firstFreeHint;
    while (g + count <= ARENA_GRANULES) {
        if (s_used[g >> 6] == ~(uint64_t)0) {
            g = (g | 63) + 1;
            continue;
        }
        if (GranuleUsed(g)) {
            g++;
            continue;
        }
        uint32_t run = 1;
        while (run < count && !GranuleUsed(g + run))
            run++;
        if (run == count)
            return g;
        g += run + 1;
    }
    return ARENA_NONE;
}

static int ProtectionOf(DWORD protect) {
    switch (protect) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    default: return -1;
    }
}

static DWORD ErrorOfErrno(int err) {
    return err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : err == EACCES ? ERROR_ACCESS_DENIED
                                                                   : ERROR_INVALID_PARAMETER;
}

/*
 * The page range [*start, *start + *length) covering [address, address +
 * size), when it lies within one reservation; FALSE otherwise.  With the
 * arena lock held.
 */
static BOOL PagesInOneRegion(void *address, DWORD size, uintptr_t *start, size_t *length) {
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t base = (uintptr_t)s_arenaBase;
    uintptr_t from = (uintptr_t)address & ~(page - 1);
    uintptr_t to = ((uintptr_t)address + size + page - 1) & ~(page - 1);
    if (from < base || to > base + (uintptr_t)ARENA_SIZE || to <= from)
        return FALSE;
    uint32_t firstGranule = (uint32_t)((from - base) / ARENA_GRANULE);
    uint32_t lastGranule = (uint32_t)((to - 1 - base) / ARENA_GRANULE);
    uint32_t region = s_regionStart[firstGranule];
    if (region == ARENA_NONE || firstGranule == 0)
        return FALSE;
    if (lastGranule >= region + s_regionLength[region])
        return FALSE;
    *start = from;
    *length = (size_t)(to - from);
    return TRUE;
}

/* Maps fresh inaccessible pages over the range: the old contents are gone. */
static BOOL DiscardPages(uintptr_t start, size_t length) {
    void *p = mmap((void *)start, length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    return p != MAP_FAILED;
}

void *VOsVirtualAlloc(void *address, DWORD size, DWORD type, DWORD protect) {
    int prot = ProtectionOf(protect);
    if (size == 0 || prot < 0 || (type & ~(DWORD)(MEM_COMMIT | MEM_RESERVE)) != 0 ||
        (type & (MEM_COMMIT | MEM_RESERVE)) == 0) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    VOS_FAULT_POINT(VOS_FAULT_MEMORY, NULL);
    if (!ArenaReady()) {
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    void *result = NULL;
    DWORD error = ERROR_SUCCESS;
    pthread_mutex_lock(&s_arenaLock);
    if (type & MEM_RESERVE) {
        if (address != NULL) {
            error = ERROR_INVALID_ADDRESS; /* reservations at a chosen address are not needed */
        } else {
            uint32_t count = (uint32_t)(((uint64_t)size + ARENA_GRANULE - 1) / ARENA_GRANULE);
            uint32_t first = FindFreeRun(count);
            if (first == ARENA_NONE) {
                error = ERROR_NOT_ENOUGH_MEMORY;
            } else {
                uint8_t *region = s_arenaBase + (uint64_t)first * ARENA_GRANULE;
                if ((type & MEM_COMMIT) && prot != PROT_NONE &&
                    mprotect(region, size, prot) != 0) {
                    error = ErrorOfErrno(errno);
                    DiscardPages((uintptr_t)region, size);
                } else {
                    MarkGranules(first, count, TRUE);
                    s_regionLength[first] = count;
                    if (first == s_firstFreeHint)
                        s_firstFreeHint = first + count;
                    result = region;
                }
            }
        }
    } else {
        uintptr_t start;
        size_t length;
        if (!PagesInOneRegion(address, size, &start, &length))
            error = ERROR_INVALID_ADDRESS;
        else if (mprotect((void *)start, length, prot) != 0)
            error = ErrorOfErrno(errno);
        else
            result = (void *)start;
    }
    pthread_mutex_unlock(&s_arenaLock);
    if (result == NULL)
        VOsSetLastError(error);
    return result;
}

BOOL VOsVirtualFree(void *address, DWORD size, DWORD type) {
    if (!ArenaReady() || address == NULL) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    pthread_mutex_lock(&s_arenaLock);
    uintptr_t base = (uintptr_t)s_arenaBase;
    uintptr_t at = (uintptr_t)address;
    if (type == MEM_RELEASE) {
        uint32_t first = (uint32_t)((at - base) / ARENA_GRANULE);
        if (size != 0 || at < base || at >= base + (uintptr_t)ARENA_SIZE ||
            (at - base) % ARENA_GRANULE != 0) {
            error = ERROR_INVALID_PARAMETER;
        } else if (first == 0 || s_regionStart[first] != first) {
            error = ERROR_INVALID_ADDRESS;
        } else {
            uint32_t count = s_regionLength[first];
            if (!DiscardPages(at, (size_t)count * ARENA_GRANULE)) {
                error = ErrorOfErrno(errno);
            } else {
                MarkGranules(first, count, FALSE);
                s_regionLength[first] = 0;
                if (first < s_firstFreeHint)
                    s_firstFreeHint = first;
            }
        }
    } else if (type == MEM_DECOMMIT) {
        uintptr_t start;
        size_t length;
        if (size == 0 || !PagesInOneRegion(address, size, &start, &length))
            error = ERROR_INVALID_ADDRESS;
        else if (!DiscardPages(start, length))
            error = ErrorOfErrno(errno);
    } else {
        error = ERROR_INVALID_PARAMETER;
    }
    pthread_mutex_unlock(&s_arenaLock);
    if (error != ERROR_SUCCESS) {
        VOsSetLastError(error);
        return FALSE;
    }
    return TRUE;
}

DWORD VOsGetPageSize(void) {
    return (DWORD)sysconf(_SC_PAGESIZE);
}

DWORD VOsGetAllocationGranularity(void) {
    return ARENA_GRANULE;
}

void *VOsGetMemoryArenaBase(void) {
    return ArenaReady() ? s_arenaBase : NULL;
}
