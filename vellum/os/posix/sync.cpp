/*
 * sync.cpp -- POSIX stand-ins for critical sections, the interlocked
 * counters, Sleep and GetTickCount.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "vellum/os/sync.h"

// Locks are pthread mutexes built in place inside the caller's VOSLOCK, whose size is checked here
// at compile time. VOsLockInit must run before the other lock calls, and VOsLockDelete only when
// no thread holds the lock. The counter and time functions share no state with them.
static_assert(sizeof(pthread_mutex_t) <= sizeof(VOSLOCK), "VOSLOCK too small for a mutex");

static pthread_mutex_t *MutexOf(VOSLOCK *lock)
{
    return (pthread_mutex_t *)(void *)lock->storage.bytes;
}

void VOsLockInit(VOSLOCK *lock)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A recursive mutex lets its owner enter again, as a critical section does; each enter needs
    // its own leave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(lock), &attr);
    pthread_mutexattr_destroy(&attr);
}

void VOsLockEnter(VOSLOCK *lock)
{
    pthread_mutex_lock(MutexOf(lock));
}

void VOsLockLeave(VOSLOCK *lock)
{
    pthread_mutex_unlock(MutexOf(lock));
}

void VOsLockDelete(VOSLOCK *lock)
{
    pthread_mutex_destroy(MutexOf(lock));
}

LONG VOsAtomicIncrement(volatile LONG *value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG VOsAtomicDecrement(volatile LONG *value)
{
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG VOsAtomicExchange(volatile LONG *value, LONG newValue)
{
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

LONG VOsAtomicCompareExchange(volatile LONG *value, LONG newValue, LONG comparand)
{
    // On a mismatch the builtin stores the current value in `expected`; on a match it stays equal
    // to the comparand. Either way it ends up as the old value.
    LONG expected = comparand;
    __atomic_compare_exchange_n(value, &expected, newValue, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

void VOsSleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps only
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void VOsWaitOnAddress(volatile LONG *address, LONG expected)
{
    syscall(SYS_futex, (int *)address, FUTEX_WAIT_PRIVATE, (int)expected, NULL, NULL, 0);
}

void VOsWakeAddress(volatile LONG *address)
{
    syscall(SYS_futex, (int *)address, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

DWORD VOsGetTickCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)((unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u);
}
