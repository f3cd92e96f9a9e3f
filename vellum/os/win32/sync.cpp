/*
 * sync.cpp -- critical sections, interlocked counters, Sleep, GetTickCount.
 */
#include "vellum/os/sync.h"

// Builds locks, atomic operations and waiting on Win32 calls. A VOSLOCK is raw storage holding a
// CRITICAL_SECTION, so VOsLockInit must come before any other use of it. VOsWaitOnAddress and
// VOsWakeAddress share two function pointers looked up on first use, and do without them where the
// system lacks them.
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

// Returns the value found; the exchange took place when that equals `comparand`.
LONG VOsAtomicCompareExchange(volatile LONG *value, LONG newValue, LONG comparand)
{
    return InterlockedCompareExchange(value, newValue, comparand);
}

void VOsSleep(DWORD milliseconds)
{
    Sleep(milliseconds);
}

/*
 * WaitOnAddress and WakeByAddressSingle, where the system has them: looked
 * up once in the system's own synchronisation module, which every version
 * that has them loads into each process.
 */
typedef BOOL(WINAPI *WAITONADDRESSPROC)(volatile VOID *, PVOID, SIZE_T, DWORD);
typedef VOID(WINAPI *WAKEBYADDRESSPROC)(PVOID);

static WAITONADDRESSPROC s_waitOnAddress;
static WAKEBYADDRESSPROC s_wakeByAddress;
static volatile LONG s_addressWaitLooked;

static void LookUpAddressWait(void)
{
    // Pairs with the release store below: a thread that reads 1 also sees both pointers. Threads
    // that look up at the same time store the same results.
    if (__atomic_load_n(&s_addressWaitLooked, __ATOMIC_ACQUIRE))
        return;
    HMODULE module = GetModuleHandleA("api-ms-win-core-synch-l1-2-0.dll");
    if (module == NULL)
        module = GetModuleHandleA("kernelbase.dll");
    WAITONADDRESSPROC wait = NULL;
    WAKEBYADDRESSPROC wake = NULL;
    if (module != NULL) {
        wait = (WAITONADDRESSPROC)(void *)GetProcAddress(module, "WaitOnAddress");
        wake = (WAKEBYADDRESSPROC)(void *)GetProcAddress(module, "WakeByAddressSingle");
    }
    // Both or neither: a thread waiting without a time limit needs the matching wake call.
    if (wait == NULL || wake == NULL)
        wait = NULL, wake = NULL;
    __atomic_store_n(&s_waitOnAddress, wait, __ATOMIC_RELAXED);
    __atomic_store_n(&s_wakeByAddress, wake, __ATOMIC_RELAXED);
    __atomic_store_n(&s_addressWaitLooked, 1, __ATOMIC_RELEASE);
}

void VOsWaitOnAddress(volatile LONG *address, LONG expected)
{
    LookUpAddressWait();
    WAITONADDRESSPROC wait = __atomic_load_n(&s_waitOnAddress, __ATOMIC_RELAXED);
    // The call compares the value itself, so a change just before it is not slept through. Either
    // branch can return with the value unchanged, so callers must test again in a loop.
    if (wait != NULL)
        wait(address, &expected, sizeof expected, INFINITE);
    else if (*address == expected)
        Sleep(0);
}

void VOsWakeAddress(volatile LONG *address)
{
    LookUpAddressWait();
    WAKEBYADDRESSPROC wake = __atomic_load_n(&s_wakeByAddress, __ATOMIC_RELAXED);
    if (wake != NULL)
        wake((PVOID)address);
}

DWORD VOsGetTickCount(void)
{
    return GetTickCount();
}
