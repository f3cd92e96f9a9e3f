/*
 * lock.h -- the lock of a heap list: a compare-and-swap lock biased to the
 * first thread that takes it, with a short spin and then a sleep on the
 * lock word for a thread that finds it held.  The ways in and out are
 * inline, so that the public calls' common paths make no call for them;
 * the waiting and the revoking of a bias are in lock.cpp.
 */
#ifndef VELLUM_MEM_LOCK_H
#define VELLUM_MEM_LOCK_H

#include "vellum/mem/heap.h"
#include "vellum/os/barrier.h"
#include "vellum/os/sync.h"
#include "vellum/os/types.h"

/* The manager's state read without a lock (flags, marks, counts of the
 * region cache, the tag-key cache's switch) is kept in relaxed atomic loads
 * and stores, so that the unlocked reads are well defined. */
#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

/*
 * The list locks.  A list's lock is held only for the work of one
 * allocation, free or resize (at worst the system call that commits or
 * reserves pages for it), and no path takes it twice or takes a second one,
 * so it is a compare-and-swap lock that spins a little and then sleeps on
 * the lock word while another thread holds it.  Every allocation and every free takes one; with the
 * platform's re-entrant lock (a recursive mutex on POSIX) a pair of
 * allocate and free took about three times as long.
 *
 * Nearly every list is only ever used by one thread, and even the
 * test-and-set's one locked exchange on entry was about a quarter of a
 * pair's time.  So a lock is biased to the first thread that takes it: that
 * thread enters and leaves with plain stores and loads, and the first other
 * thread to come revokes the bias, once, and for good.  It is Dekker's
 * handshake with the owner's full fence moved to the revoking side: the
 * owner stores ownerInside and then loads revoked, kept in that order only
 * against the compiler; the revoker stores revoked and then runs the
 * process-wide barrier (VOsProcessBarrier), which has every running thread
 * execute a full fence, before it reads ownerInside.  Either the owner's
 * store is visible to the revoker, which then waits for the owner to
 * leave, or the owner's load comes after its fence and sees revoked, and
 * the owner backs out to the test-and-set.  From then on everyone uses
 * `held`.
 *
 * Where the platform has no barrier it can trust, every lock starts
 * revoked and is the plain test-and-set.  So it is under ThreadSanitizer
 * too, which cannot see the barrier's ordering and would report the
 * owner's section as racing with the revoker's.
 */
#if defined(__SANITIZE_THREAD__)
#define VMEM_BIASED_LOCKS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VMEM_BIASED_LOCKS 0
#endif
#endif
#ifndef VMEM_BIASED_LOCKS
#define VMEM_BIASED_LOCKS 1
#endif

/* One cache line each: the owners of neighbouring lists store into their
 * own locks on every call. */
typedef struct __attribute__((aligned(64))) VMEMLOCK {
    volatile LONG held;    /* the test-and-set, for all but the owner */
    LONG ownerInside;      /* the owner is in by the fast way; written by it only */
    DWORD_PTR owner;       /* the biased thread's token; 0 while not biased */
    LONG revoked;          /* the bias is gone (or never allowed); never cleared */
    /* The first heap of the key last looked up in the list, so that a tag's
     * allocations need not walk the list: guarded by the lock like the list
     * itself, and forgotten (key 0, which no heap has) whenever a heap is
     * linked into the list or taken out of it. */
    DWORD firstHeapKey;
    HEAPREC *firstHeap;
} VMEMLOCK;

/* Whether locks start biased: set once at initialisation, before any lock
 * is made (VMemLockInit). */
extern BOOL g_vmemBiasAllowed;

/* A lock made free; biased to its first taker when biasing is allowed. */
void VMemLockInit(VMEMLOCK *lock);

/*
 * `held` is 0 when the lock is free, 1 when it is held and 2 when it is held
 * and a thread may be waiting for it in VOsWaitOnAddress: whoever leaves a
 * lock held at 2 wakes one waiter.  A waiter that takes the lock sets it to
 * 2 (it cannot know whether others still wait), which costs at most one
 * wake too many.
 */
static inline BOOL TryTakeHeld(VMEMLOCK *lock) {
    LONG expected = 0;
    return __atomic_compare_exchange_n(&lock->held, &expected, 1, FALSE, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

/* The wait for a lock another thread holds, and (with `held` taken on a
 * lock not yet revoked) its settling, out of the common path (lock.cpp). */
void VMemLockWait(VMEMLOCK *lock);
#if VMEM_BIASED_LOCKS
void VMemLockSettle(VMEMLOCK *lock);
#endif

static inline void LeaveHeld(VMEMLOCK *lock) {
    if (__builtin_expect(__atomic_exchange_n(&lock->held, 0, __ATOMIC_RELEASE) == 2, 0))
        VOsWakeAddress(&lock->held);
}

/* The owner's fast way in: TRUE when the caller owns the lock and is in,
 * FALSE (nothing taken) otherwise. */
static inline BOOL VMemLockEnterAsOwner(VMEMLOCK *lock) {
#if VMEM_BIASED_LOCKS
    if (__builtin_expect(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == VOsCurrentThreadToken(), 1)) {
        __atomic_store_n(&lock->ownerInside, 1, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        if (__builtin_expect(__atomic_load_n(&lock->revoked, __ATOMIC_ACQUIRE) == 0, 1))
            return TRUE;
        __atomic_store_n(&lock->ownerInside, 0, __ATOMIC_RELEASE);
    }
#endif
    (void)lock;
    return FALSE;
}

/* TRUE when the caller went in as the lock's owner, by the fast way; the
 * common paths hand it back to VMemLockLeaveAs. */
static inline BOOL VMemLockEnter(VMEMLOCK *lock) {
    if (VMemLockEnterAsOwner(lock))
        return TRUE;
    if (__builtin_expect(!TryTakeHeld(lock), 0))
        VMemLockWait(lock);
#if VMEM_BIASED_LOCKS
    if (__builtin_expect(__atomic_load_n(&lock->revoked, __ATOMIC_RELAXED) == 0, 0))
        VMemLockSettle(lock);
#endif
    return FALSE;
}

/*
 * The common ways in, with no call, so that the public calls' common paths
 * need no stack frame: VMemLockEnterAsOwner (the owner's fast way), then
 * this: TRUE when `held` was free and the lock plain, FALSE when not
 * (nothing is taken then; VMemLockEnter does the rest).  Each common path
 * is inlined once for either way in, so that it knows its way out.
 */
static inline BOOL VMemLockTryEnterHeld(VMEMLOCK *lock) {
#if VMEM_BIASED_LOCKS
    /* A lock not yet revoked needs VMemLockSettle once `held` is taken. */
    if (__atomic_load_n(&lock->revoked, __ATOMIC_RELAXED) == 0)
        return FALSE;
#endif
    return TryTakeHeld(lock);
}

static inline void VMemLockLeaveAs(VMEMLOCK *lock, BOOL fast) {
    if (fast)
        __atomic_store_n(&lock->ownerInside, 0, __ATOMIC_RELEASE);
    else
        LeaveHeld(lock);
}

/* Where the way in is not at hand: the owner inside by the fast way is the
 * only thread that sees both its own token and ownerInside set; everyone
 * else holds `held`. */
static inline void VMemLockLeave(VMEMLOCK *lock) {
    BOOL fast = FALSE;
#if VMEM_BIASED_LOCKS
    fast = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == VOsCurrentThreadToken() &&
           __atomic_load_n(&lock->ownerInside, __ATOMIC_RELAXED) != 0;
#endif
    VMemLockLeaveAs(lock, fast);
}

static inline void VMemLockDelete(VMEMLOCK *lock) {
    (void)lock;
}

#endif /* VELLUM_MEM_LOCK_H */
