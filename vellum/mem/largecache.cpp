/*
 * largecache.cpp -- the bounded cache of freed large blocks' regions, kept
 * committed, and the regions on loan to live large blocks (the rule and
 * the bound are in largecache.h).
 */
#include "vellum/mem/largecache.h"

#include "vellum/mem/heap.h"
#include "vellum/mem/lock.h"
#include "vellum/os/memory.h"

typedef struct VMEMLARGEREGION {
    BYTE *base;      /* NULL: the slot is free */
    DWORD reserved;  /* bytes from the base */
    DWORD committed; /* bytes from the base */
    BOOL onLoan;     /* a live block's region, else cached */
} VMEMLARGEREGION;

static VMEMLARGEREGION s_large[VMEM_LARGE_KEPT];
/* The number of cached (not loaned) regions, read without the lock so that
 * a request finds an empty cache at no cost. */
static DWORD s_largeCached;
/* The number of regions on loan, read without the lock likewise. */
static DWORD s_largeLoaned;
/* A plain lock from the start (revoked: never biased), since any thread
 * frees and makes large blocks. */
static VMEMLOCK s_lock = {0, 0, 0, 1, 0, NULL};

static void Enter(void) {
    VMemLockEnter(&s_lock);
}

static void Leave(void) {
    VMemLockLeaveAs(&s_lock, FALSE);
}

static VMEMLARGEREGION *LoanOf(const void *base) {
    for (int i = 0; i < VMEM_LARGE_KEPT; i++)
        if (s_large[i].base == base && s_large[i].onLoan)
            return &s_large[i];
    return NULL;
}

void *VMemTakeLargeRegion(DWORD pages, DWORD *reserved, DWORD *committed) {
    if (LOAD(s_largeCached) == 0)
        return NULL;
    void *base = NULL;
    Enter();
    /* The fewest pages committed that hold the block, else the most. */
    VMEMLARGEREGION *best = NULL;
    for (int i = 0; i < VMEM_LARGE_KEPT; i++) {
        VMEMLARGEREGION *r = &s_large[i];
        if (r->base == NULL || r->onLoan || r->reserved < pages)
            continue;
        if (best == NULL)
            best = r;
        else if (best->committed >= pages ? r->committed >= pages && r->committed < best->committed
                                          : r->committed > best->committed)
            best = r;
    }
    if (best != NULL) {
        best->onLoan = TRUE;
        STORE(s_largeCached, s_largeCached - 1);
        STORE(s_largeLoaned, s_largeLoaned + 1);
        base = best->base;
        *reserved = best->reserved;
        *committed = best->committed;
    }
    Leave();
    return base;
}

DWORD VMemLoanedCommit(const void *base) {
    if (LOAD(s_largeLoaned) == 0)
        return 0;
    Enter();
    VMEMLARGEREGION *loan = LoanOf(base);
    DWORD committed = loan ? loan->committed : 0;
    Leave();
    return committed;
}

void VMemLoanCommitted(const void *base, DWORD committed) {
    Enter();
    VMEMLARGEREGION *loan = LoanOf(base);
    if (loan != NULL)
        loan->committed = committed;
    Leave();
}

BOOL VMemKeepLargeRegion(void *base, DWORD reserved, DWORD committed) {
    BYTE *at = (BYTE *)base;
    BYTE *evicted = NULL;
    DWORD evictedCommitted = 0;
    BOOL kept = FALSE;
    Enter();
    VMEMLARGEREGION *slot = LoanOf(base);
    if (slot != NULL) {
        STORE(s_largeLoaned, s_largeLoaned - 1);
    } else {
        /* A free slot, else the cached region with the fewest pages
         * committed when this one has more. */
        for (int i = 0; i < VMEM_LARGE_KEPT && slot == NULL; i++)
            if (s_large[i].base == NULL)
                slot = &s_large[i];
        for (int i = 0; i < VMEM_LARGE_KEPT && slot == NULL; i++) {
            VMEMLARGEREGION *r = &s_large[i];
            if (!r->onLoan && r->committed < committed &&
                (slot == NULL || r->committed < slot->committed))
                slot = r;
        }
        if (slot != NULL && slot->base != NULL) {
            evicted = slot->base;
            evictedCommitted = slot->committed;
            STORE(s_largeCached, s_largeCached - 1);
        }
    }
    if (slot != NULL) {
        committed = VMemDecommitBeyond(at, committed, VMEM_LARGE_KEEP_MAX);
        if (committed <= VMEM_LARGE_KEEP_MAX) {
            slot->base = at;
            slot->reserved = reserved;
            slot->committed = committed;
            slot->onLoan = FALSE;
            STORE(s_largeCached, s_largeCached + 1);
            kept = TRUE;
        } else {
            slot->base = NULL;
        }
    }
    Leave();
    if (evicted != NULL) {
        VOsVirtualFree(evicted, 0, MEM_RELEASE);
        VMemCountRegion(-1, -(LONG)evictedCommitted);
    }
    if (!kept && slot != NULL) {
        /* The trim failed: the region goes, with every page it has. */
        VOsVirtualFree(at, 0, MEM_RELEASE);
        VMemCountRegion(-1, -(LONG)committed);
        return TRUE;
    }
    return kept;
}

void VMemEmptyLargeCache(void) {
    Enter();
    for (int i = 0; i < VMEM_LARGE_KEPT; i++) {
        VMEMLARGEREGION *r = &s_large[i];
        if (r->base != NULL && !r->onLoan) {
            VOsVirtualFree(r->base, 0, MEM_RELEASE);
            VMemCountRegion(-1, -(LONG)r->committed);
            r->base = NULL;
        }
    }
    STORE(s_largeCached, (DWORD)0);
    Leave();
}

void VMemLargeCacheStats(LONG *regions, LONG *bytes, LONG *loaned) {
    *regions = *bytes = *loaned = 0;
    Enter();
    for (int i = 0; i < VMEM_LARGE_KEPT; i++) {
        if (s_large[i].base == NULL)
            continue;
        if (s_large[i].onLoan) {
            ++*loaned;
        } else {
            ++*regions;
            *bytes += (LONG)s_large[i].committed;
        }
    }
    Leave();
}
