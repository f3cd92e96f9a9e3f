/*
 * lock.cpp -- the slow ways of a heap list's lock: making one, waiting for
 * one another thread holds, and revoking a bias (the story is in lock.h).
 */
#include "vellum/mem/lock.h"

BOOL g_vmemBiasAllowed;

void VMemLockInit(VMEMLOCK *lock) {
    __atomic_store_n(&lock->ownerInside, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->owner, (DWORD_PTR)0, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->revoked, g_vmemBiasAllowed ? 0 : 1, __ATOMIC_RELAXED);
    lock->firstHeapKey = 0;
    lock->firstHeap = NULL;
    __atomic_store_n(&lock->held, 0, __ATOMIC_RELEASE);
}

/*
 * The wait for a lock another thread holds, out of the common path: a short
 * spin, since a list's lock is held only for one allocation's work, then a
 * sleep on the lock word until its holder wakes the waiter.  Yielding the
 * processor in a loop instead made waiting half of four threads' time.
 */
__attribute__((noinline)) void VMemLockWait(VMEMLOCK *lock) {
    /* Each look at the lock word takes its line from the holder, so the
     * looks grow apart. */
    for (unsigned pause = 1; pause <= 256; pause *= 2) {
        for (unsigned i = 0; i < pause; i++)
            __builtin_ia32_pause();
        if (__atomic_load_n(&lock->held, __ATOMIC_RELAXED) == 0 && TryTakeHeld(lock))
            return;
    }
    while (__atomic_exchange_n(&lock->held, 2, __ATOMIC_ACQUIRE) != 0)
        VOsWaitOnAddress(&lock->held, 2);
}

#if VMEM_BIASED_LOCKS
/*
 * With `held` taken on a lock not yet revoked: a lock nobody owns becomes
 * the caller's, who takes the fast way from its next entry on (and leaves
 * `held` this time); one that another thread owns is revoked, and the
 * caller waits until the owner is out.
 */
__attribute__((noinline)) void VMemLockSettle(VMEMLOCK *lock) {
    DWORD_PTR me = VOsCurrentThreadToken();
    DWORD_PTR owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
    if (owner == 0) {
        __atomic_store_n(&lock->owner, me, __ATOMIC_RELAXED);
        return;
    }
    if (owner == me)
        return;
    __atomic_store_n(&lock->revoked, 1, __ATOMIC_RELAXED);
    VOsProcessBarrier();
    for (unsigned spins = 0; __atomic_load_n(&lock->ownerInside, __ATOMIC_ACQUIRE); spins++)
        VOsSleep(spins >= 4096 ? 1 : 0);
}
#endif

