/*
 * sync.cpp -- critical sections, interlocked counters, Sleep, GetTickCount.
 */
#include "vellum/os/sync.h"

// Builds a Win32 critical section in place inside the caller's VOSLOCK bytes and passes counters
// and timing on to the system. A lock must be initialised before it is entered and left by the
// thread that entered it.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(VOSLOCK), "VOSLOCK too small for a critical section");

static CRITICAL_SECTION *SectionOf(VOSLOCK *lock)
{
    return (CRITICAL_SECTION *)(void *)lock->storage.bytes;
}

void VOsLockInit(VOSLOCK *lock)
{
    InitializeCriticalSection(SectionOf(lock));
}

void VOsLockEnter(VOSLOCK *lock)
{
    EnterCriticalSection(SectionOf(lock));
}

void VOsLockLeave(VOSLOCK *lock)
{
    LeaveCriticalSection(SectionOf(lock));
}

void VOsLockDelete(VOSLOCK *lock)
{
    DeleteCriticalSection(SectionOf(lock));
}

LONG VOsAtomicIncrement(volatile LONG *value)
{
    return InterlockedIncrement(value);
}

LONG VOsAtomicDecrement(volatile LONG *value)
{
    return InterlockedDecrement(value);
}

LONG VOsAtomicExchange(volatile LONG *value, LONG newValue)
{
    return InterlockedExchange(value, newValue);
}

// Returns the value found beforehand; the store happened only if that equals comparand.
LONG VOsAtomicCompareExchange(volatile LONG *value, LONG newValue, LONG comparand)
{
    return InterlockedCompareExchange(value, newValue, comparand);
}

void VOsSleep(DWORD milliseconds)
{
    Sleep(milliseconds);
}

// Wraps to 0 after about 49.7 days.
DWORD VOsGetTickCount(void)
{
    return GetTickCount();
}
