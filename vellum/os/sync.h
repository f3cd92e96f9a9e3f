/*
 * sync.h -- re-entrant locks, atomic counters, sleeping and the tick count.
 */
#ifndef VELLUM_OS_SYNC_H
#define VELLUM_OS_SYNC_H

#include "vellum/os/types.h"

/*
 * A re-entrant lock (a critical section on Windows, a recursive mutex on
 * POSIX).  The storage is opaque and large enough for either; it must be
 * initialised before use and deleted after.
 */
typedef struct VOSLOCK {
    union {
        void *align;
        unsigned char bytes[64];
    } storage;
} VOSLOCK;

void VOsLockInit(VOSLOCK *lock);
void VOsLockEnter(VOSLOCK *lock);
void VOsLockLeave(VOSLOCK *lock);
void VOsLockDelete(VOSLOCK *lock);

/* Atomic operations on 32-bit counters; each returns the new value, or for
 * exchange and compare-exchange the value found before. */
LONG VOsAtomicIncrement(volatile LONG *value);
LONG VOsAtomicDecrement(volatile LONG *value);
LONG VOsAtomicExchange(volatile LONG *value, LONG newValue);
LONG VOsAtomicCompareExchange(volatile LONG *value, LONG newValue, LONG comparand);

void VOsSleep(DWORD milliseconds);

/*
 * Waiting on a 32-bit value (WaitOnAddress on Windows, a futex on Linux):
 * VOsWaitOnAddress returns once *address no longer holds `expected`, after
 * a wake of the address, or for no reason at all, so callers test the value
 * again in a loop; it returns at once when the value differs already.
 * VOsWakeAddress wakes one thread waiting on the address.  Where the system
 * has no such wait, the wait only yields the processor.
 */
void VOsWaitOnAddress(volatile LONG *address, LONG expected);
void VOsWakeAddress(volatile LONG *address);

/* Milliseconds since an arbitrary start, wrapping at 2^32. */
DWORD VOsGetTickCount(void);

#endif /* VELLUM_OS_SYNC_H */
