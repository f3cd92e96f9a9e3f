/*
 * mem.cpp -- the memory manager: tags and their keys, the 256 heap lists
 * with a lock each, heap creation and release, block validation, the
 * options, the public calls and the shutdown with its report of blocks
 * never freed.  The work inside one heap is in heap.cpp.
 *
 * The key cache's switch, the initialised flag, the empty marks and the
 * last-emptied heap are read without a lock (a stale cached key only puts
 * a block into another tag's heap, and every block is found again through
 * its own header); they are kept in relaxed atomic loads and stores so
 * that the unlocked reads are well defined.
 */
#include "vellum/mem/heapfast.h"
#include "vellum/mem/owner.h"

#include "vellum/err/err.h"
#include "vellum/os/barrier.h"
#include "vellum/os/debug.h"
#include "vellum/os/memory.h"
#include "vellum/os/process.h"
#include "vellum/os/sync.h"
#include "vellum/reg/reg.h"
#include "vellum/str/str.h"

uintptr_t g_vmemArenaBase;
DWORD g_vmemDebugMemory;
DWORD g_vmemProtectMemory;
DWORD g_vmemDebugErrorOutput;
DWORD g_vmemLargeFrom = VMEM_LARGEST_SMALL_REQUEST + 1;
DWORD g_vmemCheckBytes;
BYTE g_vmemEmptyMarks[VMEM_LIST_COUNT];
HEAPREC *g_vmemLastEmptied;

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

static BOOL s_biasAllowed;

static void VMemLockInit(VMEMLOCK *lock) {
    __atomic_store_n(&lock->ownerInside, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->owner, (DWORD_PTR)0, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->revoked, s_biasAllowed ? 0 : 1, __ATOMIC_RELAXED);
    lock->firstHeapKey = 0;
    lock->firstHeap = NULL;
    __atomic_store_n(&lock->held, 0, __ATOMIC_RELEASE);
}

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

/*
 * The wait for a lock another thread holds, out of the common path: a short
 * spin, since a list's lock is held only for one allocation's work, then a
 * sleep on the lock word until its holder wakes the waiter.  Yielding the
 * processor in a loop instead made waiting half of four threads' time.
 */
static __attribute__((noinline)) void VMemLockWait(VMEMLOCK *lock) {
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

static inline void LeaveHeld(VMEMLOCK *lock) {
    if (__builtin_expect(__atomic_exchange_n(&lock->held, 0, __ATOMIC_RELEASE) == 2, 0))
        VOsWakeAddress(&lock->held);
}

#if VMEM_BIASED_LOCKS
/*
 * With `held` taken on a lock not yet revoked: a lock nobody owns becomes
 * the caller's, who takes the fast way from its next entry on (and leaves
 * `held` this time); one that another thread owns is revoked, and the
 * caller waits until the owner is out.
 */
static __attribute__((noinline)) void VMemLockSettle(VMEMLOCK *lock) {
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

static void VMemLockDelete(VMEMLOCK *lock) {
    (void)lock;
}

static int s_initialized;
/* Requests below it take VMemAlloc's common path: 0 while the manager is
 * not initialised or gives small blocks a check word, else g_vmemLargeFrom. */
static DWORD s_commonBelow;
static VMEMLOCK s_listLocks[VMEM_LIST_COUNT];
static VMEMLOCK s_regionCacheLock;
VMEMADDR g_vmemLists[VMEM_LIST_COUNT];

/*
 * The key cache: the last computed keys and the tags they were computed
 * for, a few per thread, so that threads using tags of their own, and a
 * thread using a few tags in turn, all find their keys without hashing and
 * write no line that another thread reads.  An entry is chosen by the tag's
 * text pointer and line.  Switching the cache off (a text pointer found
 * holding another text) holds for every thread, for the rest of the
 * process.
 */
typedef struct VMEMKEYENTRY {
    const char *text;
    int line;
    DWORD chars; /* the text's first four characters, up to its NUL */
    DWORD mask;  /* 0xFF for each of them and for the NUL among them */
    DWORD key;
} VMEMKEYENTRY;

#define VMEM_KEY_ENTRIES 8 /* a power of two */
static __thread VMEMKEYENTRY t_keyCache[VMEM_KEY_ENTRIES];
static int s_cacheValid = TRUE;

static inline VMEMKEYENTRY *KeyEntryOf(const char *tag, int line) {
    DWORD mix = ((DWORD)(uintptr_t)tag + (DWORD)line) * 0x9E3779B1u;
    return &t_keyCache[mix >> (32 - 3)];
}
static_assert(VMEM_KEY_ENTRIES == 1 << 3, "key cache index width");

static volatile LONG s_regionsReserved;
static volatile LONG s_bytesCommitted;

/*
 * The cache of released heaps' regions.  A heap released while the cache
 * has room keeps its address space reserved and only its first commit step
 * committed (the rest is given back to the system), and the next heap of
 * the same reservation size is made in it instead of asking the system, so
 * that a tag whose heaps come and go costs no reservation and no mapping of
 * the system's per heap.  At most VMEM_CACHED_REGIONS regions of at most
 * VMEM_CACHED_MAX_RESERVE bytes each, every one keeping at most an eighth
 * of its reservation committed: the cache keeps at most 8 x 1 MiB = 8 MiB of
 * address space and 8 x 128 KiB = 1 MiB of memory.  VMemDestroy gives all
 * of it back.  The cache has a plain lock of its own, taken only when a heap
 * is created or released and never together with a second lock's waiting.
 *
 * Besides it, each list keeps at most one empty heap linked (see
 * VMemMarkHeapEmpty): at most 256 heaps of 64 KiB reserved and one commit
 * step (4 KiB) committed each, 16 MiB of address space and 1 MiB of memory.
 */
#define VMEM_CACHED_REGIONS 8
#define VMEM_CACHED_MAX_RESERVE 0x100000u

typedef struct VMEMCACHEDREGION {
    BYTE *base;
    DWORD reserved;
    DWORD committed;
} VMEMCACHEDREGION;

static VMEMCACHEDREGION s_cachedRegions[VMEM_CACHED_REGIONS];
static DWORD s_cachedCount;
static volatile LONG s_regionsCached;
static volatile LONG s_bytesCached;

#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

/*
 * On the 32-bit face a first block starts at a multiple of 4 as the record
 * layout asks; on a 64-bit host at a multiple of 8, so that records holding
 * pointers are naturally aligned there (blocks are multiples of 8, so every
 * caller's pointer of the heap shares the first block's alignment).
 */
#define VMEM_FIRST_BLOCK_ALIGN (sizeof(void *) > 4 ? 8u : 4u)

/* The critical-error display, installed by the layer above at start-up. */
static VMEMFATALPROC s_fatalErrorProc;

VMEMFATALPROC VMemSetFatalErrorProc(VMEMFATALPROC proc) {
    return __atomic_exchange_n(&s_fatalErrorProc, proc, __ATOMIC_ACQ_REL);
}

static void VMemFatal(DWORD code, const char *name, int line) {
    VMEMFATALPROC show = __atomic_load_n(&s_fatalErrorProc, __ATOMIC_ACQUIRE);
    if (show)
        show(code, name, line, NULL, FALSE, 1);
    VOsTerminateProcess(VOsGetCurrentProcess(), 1);
}

void VMemCountRegion(LONG regions, LONG bytes) {
    if (regions)
        __atomic_add_fetch(&s_regionsReserved, regions, __ATOMIC_RELAXED);
    if (bytes)
        __atomic_add_fetch(&s_bytesCommitted, bytes, __ATOMIC_RELAXED);
}

void VMemGetStats(VMEMSTATS *stats) {
    stats->regionsReserved = __atomic_load_n(&s_regionsReserved, __ATOMIC_RELAXED);
    stats->bytesCommitted = __atomic_load_n(&s_bytesCommitted, __ATOMIC_RELAXED);
    stats->regionsCached = __atomic_load_n(&s_regionsCached, __ATOMIC_RELAXED);
    stats->bytesCached = __atomic_load_n(&s_bytesCached, __ATOMIC_RELAXED);
}

static DWORD LoadOption(const char *value) {
    DWORD number = 0;
    if (!VRegLoadDword("Internal", value, 0, &number))
        number = 0;
    return number;
}

BOOL VMemInitialize(void) {
    if (LOAD(s_initialized))
        return TRUE;
    /* A 64-bit host keeps its 32-bit addresses inside the arena; without it
     * the manager cannot run. */
    void *arena = VOsGetMemoryArenaBase();
    if (arena == NULL && sizeof(void *) > 4)
        return FALSE;
    g_vmemArenaBase = (uintptr_t)arena;

    /* The registry reads do not allocate through the manager.  A missing
     * value must not leave its code as the caller's last error. */
    DWORD lastError = VErrGetLastError();
    g_vmemDebugMemory = LoadOption("Debug Memory");
    g_vmemProtectMemory = LoadOption("Protect Memory");
    g_vmemDebugErrorOutput = LoadOption("Debug Error Output");
    g_vmemLargeFrom = g_vmemProtectMemory ? 0 : VMEM_LARGEST_SMALL_REQUEST + 1;
    g_vmemCheckBytes = g_vmemDebugMemory ? 2 : 0;
    VErrSetLastError(lastError);

    s_biasAllowed = VMEM_BIASED_LOCKS && VOsProcessBarrierAvailable();
    for (int i = 0; i < VMEM_LIST_COUNT; i++)
        VMemLockInit(&s_listLocks[i]);
    /* Taken by any thread that makes or releases a heap: never biased. */
    VMemLockInit(&s_regionCacheLock);
    __atomic_store_n(&s_regionCacheLock.revoked, 1, __ATOMIC_RELAXED);
    STORE(s_commonBelow, g_vmemCheckBytes ? 0 : g_vmemLargeFrom);
    STORE(s_initialized, TRUE);
    return TRUE;
}

static inline DWORD FirstChars(const char *text) {
    DWORD chars = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; i++)
        chars |= (DWORD)(BYTE)text[i] << (8 * i);
    return chars;
}

static inline DWORD MaskOfFirstChars(const char *text) {
    DWORD mask = 0;
    for (int i = 0; i < 4; i++) {
        mask |= 0xFFu << (8 * i);
        if (text[i] == '\0')
            break;
    }
    return mask;
}

DWORD VMemKeyOfTag(const char *tag, int line) {
    VMEMKEYENTRY *entry = KeyEntryOf(tag, line);
    if (LOAD(s_cacheValid) && tag != NULL && entry->text == tag && entry->line == line) {
        if (FirstChars(tag) == entry->chars)
            return entry->key;
        /* The same pointer now holds another text: the cache cannot be
         * trusted any more. */
        STORE(s_cacheValid, FALSE);
    }
    DWORD key = 0;
    if (tag != NULL)
        key = VStrHash(tag, VSTR_HASH_EXACT, (DWORD)line) & 0x7FFFFFFFu;
    if (key == 0)
        key = 1;
    entry->text = tag;
    entry->line = line;
    entry->chars = tag ? FirstChars(tag) : 0;
    entry->mask = tag ? MaskOfFirstChars(tag) : 0;
    entry->key = key;
    return key;
}

/*
 * Whether a text's first four characters, up to its NUL, are the ones
 * packed in `chars` (which are zero behind a NUL): compared one by one so
 * that nothing past the NUL is read.
 */
static inline BOOL SameFirstCharsByBytes(const char *text, DWORD chars) {
    BYTE c0 = (BYTE)text[0];
    if (c0 != (BYTE)chars)
        return FALSE;
    if (c0 == 0)
        return TRUE;
    BYTE c1 = (BYTE)text[1];
    if (c1 != (BYTE)(chars >> 8))
        return FALSE;
    if (c1 == 0)
        return TRUE;
    BYTE c2 = (BYTE)text[2];
    if (c2 != (BYTE)(chars >> 16))
        return FALSE;
    return c2 == 0 || (BYTE)text[3] == (BYTE)(chars >> 24);
}

/*
 * The same in one load where the four bytes lie in one page, so that the
 * read cannot fault, with `mask` keeping the bytes up to the cached text's
 * NUL: what follows a NUL does not count.  The sanitizers, which watch every
 * byte, get the comparison one by one.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VMEM_CHARS_BY_WORD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VMEM_CHARS_BY_WORD 0
#endif
#endif
#ifndef VMEM_CHARS_BY_WORD
#define VMEM_CHARS_BY_WORD 1
#endif
#define VMEM_SMALLEST_PAGE 4096u

static inline BOOL SameFirstChars(const char *text, DWORD chars, DWORD mask) {
#if VMEM_CHARS_BY_WORD
    if (__builtin_expect(((uintptr_t)text & (VMEM_SMALLEST_PAGE - 1)) <= VMEM_SMALLEST_PAGE - 4, 1)) {
        DWORD word;
        __builtin_memcpy(&word, text, sizeof word);
        return (word & mask) == chars;
    }
#endif
    (void)mask;
    return SameFirstCharsByBytes(text, chars);
}

/* Whether the key cache holds the key of a tag (a text that is not NULL),
 * then in *key: its hit, inline in the allocation path. */
static inline BOOL CachedKeyOfTag(const char *tag, int line, DWORD *key) {
    const VMEMKEYENTRY *entry = KeyEntryOf(tag, line);
    if (tag != NULL && entry->text == tag && entry->line == line && LOAD(s_cacheValid) &&
        SameFirstChars(tag, entry->chars, entry->mask)) {
        *key = entry->key;
        return TRUE;
    }
    return FALSE;
}

/* The key of a tag: the cache's hit, else VMemKeyOfTag. */
static inline DWORD KeyOfTag(const char *tag, int line) {
    DWORD key;
    if (CachedKeyOfTag(tag, line, &key))
        return key;
    return VMemKeyOfTag(tag, line);
}

/* A list's lock for the common paths: its address in one register, so that
 * every field is reached from it (the compiler would otherwise rebuild the
 * address for each atomic access). */
static inline VMEMLOCK *ListLock(DWORD listIndex) {
    VMEMLOCK *lock = &s_listLocks[listIndex];
    __asm__("" : "+r"(lock));
    return lock;
}

/* The walk behind FirstHeapOfKey, remembering what it found. */
static HEAPREC *WalkToFirstHeapOfKey(DWORD listIndex, DWORD key) {
    for (VMEMADDR at = g_vmemLists[listIndex]; at != 0;) {
        HEAPREC *heap = (HEAPREC *)(g_vmemArenaBase + at);
        if (heap->key == key) {
            s_listLocks[listIndex].firstHeapKey = key;
            s_listLocks[listIndex].firstHeap = heap;
            return heap;
        }
        at = heap->next;
    }
    return NULL;
}

/* The first heap of a key in its list, NULL when it has none; the list's
 * lock held. */
static inline HEAPREC *FirstHeapOfKey(DWORD listIndex, DWORD key) {
    VMEMLOCK *lock = &s_listLocks[listIndex];
    if (__builtin_expect(lock->firstHeapKey == key, 1))
        return lock->firstHeap;
    return WalkToFirstHeapOfKey(listIndex, key);
}

/* After a heap was linked into a list or taken out of it. */
static inline void ForgetFirstHeap(DWORD listIndex) {
    s_listLocks[listIndex].firstHeapKey = 0;
}

/*
 * A region of `reserveSize` bytes from the cache, with at least *committed
 * bytes committed (*committed then says how many are), or NULL when the
 * cache has none of that size or the commit failed.
 */
static BYTE *TakeCachedRegion(DWORD reserveSize, DWORD *committed) {
    if (LOAD(s_cachedCount) == 0)
        return NULL;
    BYTE *base = NULL;
    DWORD kept = 0;
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    for (DWORD i = 0; i < s_cachedCount; i++) {
        if (s_cachedRegions[i].reserved == reserveSize) {
            base = s_cachedRegions[i].base;
            kept = s_cachedRegions[i].committed;
            s_cachedRegions[i] = s_cachedRegions[s_cachedCount - 1];
            STORE(s_cachedCount, s_cachedCount - 1);
            break;
        }
    }
    VMemLockLeaveAs(&s_regionCacheLock, fast);
    if (base == NULL)
        return NULL;
    __atomic_sub_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&s_bytesCached, (LONG)kept, __ATOMIC_RELAXED);
    if (kept < *committed) {
        if (VOsVirtualAlloc(base + kept, *committed - kept, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VOsVirtualFree(base, 0, MEM_RELEASE);
            VMemCountRegion(-1, -(LONG)kept);
            return NULL;
        }
        VMemCountRegion(0, (LONG)(*committed - kept));
    } else {
        *committed = kept;
    }
    return base;
}

/* Gives back a region's pages from `keep` bytes to `committed` bytes from
 * its base, keeping its address space; the bytes still committed. */
static DWORD DecommitBeyond(BYTE *base, DWORD committed, DWORD keep) {
    if (committed <= keep)
        return committed;
    if (!VOsVirtualFree(base + keep, committed - keep, MEM_DECOMMIT))
        return committed;
    VMemCountRegion(0, -(LONG)(committed - keep));
    return keep;
}

/* Keeps a released heap's region in the cache when it has room: TRUE,
 * else FALSE and the caller gives the region back. */
static BOOL CacheRegion(HEAPREC *heap) {
    DWORD reserved = heap->reservedSize;
    if (reserved > VMEM_CACHED_MAX_RESERVE || LOAD(s_cachedCount) >= VMEM_CACHED_REGIONS)
        return FALSE;
    BYTE *base = (BYTE *)heap;
    /* The first commit step at most, and never more than an eighth. */
    DWORD keep = heap->commitStep < reserved / 8 ? heap->commitStep : reserved / 8;
    DWORD page = VMemPageSize();
    keep = (keep + page - 1) & ~(page - 1);
    BOOL cached = FALSE;
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    if (s_cachedCount < VMEM_CACHED_REGIONS) {
        DWORD committed = DecommitBeyond(base, heap->committedSize, keep);
        if (committed <= keep) {
            s_cachedRegions[s_cachedCount].base = base;
            s_cachedRegions[s_cachedCount].reserved = reserved;
            s_cachedRegions[s_cachedCount].committed = committed;
            STORE(s_cachedCount, s_cachedCount + 1);
            __atomic_add_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&s_bytesCached, (LONG)committed, __ATOMIC_RELAXED);
            cached = TRUE;
        } else {
            heap->committedSize = committed;
        }
    }
    VMemLockLeaveAs(&s_regionCacheLock, fast);
    return cached;
}

/* Gives every region of the cache back to the system. */
static void EmptyRegionCache(void) {
    BOOL fast = VMemLockEnter(&s_regionCacheLock);
    for (DWORD i = 0; i < s_cachedCount; i++) {
        VOsVirtualFree(s_cachedRegions[i].base, 0, MEM_RELEASE);
        VMemCountRegion(-1, -(LONG)s_cachedRegions[i].committed);
        __atomic_sub_fetch(&s_regionsCached, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&s_bytesCached, (LONG)s_cachedRegions[i].committed, __ATOMIC_RELAXED);
    }
    STORE(s_cachedCount, (DWORD)0);
    VMemLockLeaveAs(&s_regionCacheLock, fast);
}

HVHEAP VMemCreateHeap(const char *tag, int line, DWORD key, DWORD listIndex,
                      DWORD commitStep, DWORD initialCommit, DWORD reserveSize) {
    if ((key & 0xFF) != listIndex) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    DWORD textLength = tag ? (DWORD)VStrLen(tag) : 0;
    if (textLength > VMEM_MAX_TAG_TEXT)
        textLength = VMEM_MAX_TAG_TEXT;

    /* Called with the list's lock held, which the fatal error leaves first
     * (the display may allocate). */
    DWORD committed = initialCommit;
    BYTE *base = TakeCachedRegion(reserveSize, &committed);
    if (base == NULL) {
        base = (BYTE *)VOsVirtualAlloc(NULL, reserveSize, MEM_RESERVE, PAGE_NOACCESS);
        if (base == NULL) {
            VMemLockLeave(&s_listLocks[listIndex]);
            VMemFatal(ERROR_NOT_ENOUGH_MEMORY, tag, line);
        }
        if (VOsVirtualAlloc(base, initialCommit, MEM_COMMIT, PAGE_READWRITE) == NULL) {
            VOsVirtualFree(base, 0, MEM_RELEASE);
            VMemLockLeave(&s_listLocks[listIndex]);
            VMemFatal(ERROR_NOT_ENOUGH_MEMORY, tag, line);
        }
        VMemCountRegion(1, (LONG)initialCommit);
    }

    HEAPREC *heap = (HEAPREC *)base;
    VMEMADDR baseAddress = VMemAddr(base);
    DWORD first = VMEM_HEAP_RECORD_ROOM + textLength + 1;
    first = (first + VMEM_FIRST_BLOCK_ALIGN - 1) & ~(VMEM_FIRST_BLOCK_ALIGN - 1);
    heap->key = key;
    heap->listIndex = listIndex;
    heap->signature = (VMEM_SIGNATURE_MAGIC << 16) | (baseAddress >> 16);
    heap->blockCount = 0;
    heap->firstBlock = baseAddress + first;
    heap->top = heap->firstBlock;
    heap->fragmentCount = 0;
    heap->commitStep = commitStep;
    heap->committedSize = committed;
    heap->reservedSize = reserveSize;
    for (int c = 0; c < VMEM_SIZE_CLASSES; c++)
        heap->freeLists[c] = 0;
    heap->listMask = 0;
    heap->line = line;
    if (textLength)
        VMemCopy(heap->tagText, tag, textLength);
    heap->tagText[textLength] = '\0';

    /* Newest first among the heaps of its key. */
    VMEMADDR *link = &g_vmemLists[listIndex];
    while (*link && VMemHeapAt(*link)->key != key)
        link = &VMemHeapAt(*link)->next;
    if (*link == 0)
        link = &g_vmemLists[listIndex];
    heap->next = *link;
    *link = baseAddress;
    ForgetFirstHeap(listIndex);
    VMemOwnHeap(heap);
    return heap;
}

/* The fatal end of a request that could not be met, with the heap's list
 * lock held. */
static __attribute__((noinline, cold)) void HeapAllocFailed(HEAPREC *heap) {
    VMemLockLeave(&s_listLocks[heap->listIndex]);
    if (heap->tagText[0])
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, heap->tagText, heap->line);
    else
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, "VMemHeapAlloc()", -1);
}

static inline void *HeapAlloc(HEAPREC *heap, DWORD flags, DWORD size) {
    if (__builtin_expect(size > VMEM_MAX_REQUEST, 0)) {
        VMemLockLeave(&s_listLocks[heap->listIndex]);
        VMemFatal(ERROR_NOT_ENOUGH_MEMORY, heap->tagText, heap->line);
    }
    void *ptr = VMemAllocBlockInline(heap, size);
    if (__builtin_expect(ptr == NULL, 0))
        HeapAllocFailed(heap);
    if (flags & VMEM_ZERO)
        VMemZero(ptr, size);
    return ptr;
}

void *VMemHeapAlloc(HVHEAP heap, DWORD flags, DWORD size) {
    return HeapAlloc(heap, flags, size);
}

static inline BLOCKHEADER *HeaderOf(void *ptr) {
    BYTE flags = ((const BYTE *)ptr)[-5];
    if (__builtin_expect(flags & VMEM_BLOCK_INDIRECT, 0))
        return VMemBlockAt(VMemLoadLargeHeader(ptr).placeholder);
    return (BLOCKHEADER *)ptr - 1;
}

BLOCKHEADER *VMemHeaderOf(void *ptr) {
    return HeaderOf(ptr);
}

HVHEAP VMemHeapOf(void *ptr) {
    return VMemHeapOfSignature(VMemHeaderOf(ptr)->signature);
}

/*
 * Validation in two halves.  The first reads only the table of the
 * manager's slots (owner.h) and names the list whose lock guards the block;
 * the second, with that lock held, finds the block in its heap before
 * reading its header, and then the check word.
 */
static inline BOOL CheckPointer(void *ptr, DWORD *entry, DWORD *listIndex) {
    if (__builtin_expect(ptr == NULL, 0)) {
        VErrSetLastError(VELLUM_ERROR_FREE_NULL);
        return FALSE;
    }
    return VMemListOfPointer(ptr, entry, listIndex);
}

static __attribute__((noinline)) void CheckWord(const BLOCKHEADER *header) {
    const BYTE *check = (const BYTE *)header + header->size - header->padding - 2;
    if ((WORD)(check[0] | check[1] << 8) != VMEM_CHECK_WORD)
        VErrSetLastError(VELLUM_ERROR_BLOCK_CORRUPT);
}

static inline BOOL CheckHeader(const BLOCKHEADER *header) {
    BYTE flags = header->flags;
    if (__builtin_expect(flags & (VMEM_BLOCK_FREE | VMEM_BLOCK_CHECKED), 0)) {
        if (flags & VMEM_BLOCK_FREE) {
            VErrSetLastError(VELLUM_ERROR_BLOCK_NOT_ALLOCATED);
            return FALSE;
        }
        CheckWord(header);
    }
    return TRUE;
}

/* The whole check with the block's list lock held: the block's heap and
 * header, or FALSE with the reason as the last error. */
static BOOL FindAndCheckBlock(void *ptr, DWORD entry, DWORD listIndex, HEAPREC **heap, BLOCKHEADER **header) {
    return VMemFindBlock(ptr, entry, listIndex, heap, header) && CheckHeader(*header);
}

BOOL VMemCheckBlock(void *ptr) {
    DWORD entry, listIndex;
    if (!CheckPointer(ptr, &entry, &listIndex))
        return FALSE;
    HEAPREC *heap;
    BLOCKHEADER *header;
    VMEMLOCK *lock = &s_listLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    BOOL valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
    VMemLockLeaveAs(lock, fast);
    return valid;
}

/* A heap unlinked for good: its region into the cache, or back to the
 * system. */
static void ReleaseHeapRegion(HEAPREC *heap) {
    LONG committed = (LONG)heap->committedSize;
    /* Its pointers are refused from here on, whether the region is kept or
     * not: a cached region is no heap. */
    VMemDisownHeap(heap);
    if (CacheRegion(heap))
        return;
    VOsVirtualFree(heap, 0, MEM_RELEASE);
    VMemCountRegion(-1, -committed);
}

/*
 * Whether an empty heap may stay linked: it is the heap its key's lookups
 * find first, it is the only empty heap of its list, and its reservation
 * is a first heap's.  With the list's lock held.
 */
static BOOL MayStayLinked(HEAPREC *heap) {
    if (heap->reservedSize > VMEM_LINKED_MAX_RESERVE)
        return FALSE;
    BOOL firstOfKey = FALSE, seenFirst = FALSE;
    for (VMEMADDR at = g_vmemLists[heap->listIndex]; at != 0;) {
        HEAPREC *other = VMemHeapAt(at);
        if (other->key == heap->key && !seenFirst) {
            seenFirst = TRUE;
            firstOfKey = other == heap;
        }
        if (other != heap && other->blockCount == 0)
            return FALSE;
        at = other->next;
    }
    return firstOfKey;
}

/* The memory an empty heap that stays linked may keep committed: its first
 * commit step, in whole pages. */
static inline DWORD LinkedKeep(const HEAPREC *heap) {
    DWORD page = VMemPageSize();
    return (heap->commitStep + page - 1) & ~(page - 1);
}

/*
 * A heap whose last block was freed.  Releasing it and making it again at
 * its key's next allocation would only unlink and relink the same record:
 * so an empty heap that may stay linked and keeps no more than its first
 * commit step is left as it is, ready for its key, and counts as released
 * (its region is held as the cache would hold it).  Any other is marked, and
 * the next allocation in another heap releases it.  The shared marks are
 * written only when they change, so that threads emptying their own heaps
 * do not write one another's cache lines.
 */
void VMemMarkHeapEmpty(HVHEAP heap) {
    if (heap->committedSize <= LinkedKeep(heap) && MayStayLinked(heap))
        return;
    if (!LOAD(g_vmemEmptyMarks[heap->listIndex]))
        STORE(g_vmemEmptyMarks[heap->listIndex], (BYTE)1);
    if (LOAD(g_vmemLastEmptied) != heap)
        STORE(g_vmemLastEmptied, heap);
}

/* The first call's set-up, and the fatal end when it fails. */
static __attribute__((noinline)) void InitializeOrDie(const char *name) {
    if (!VMemInitialize())
        VMemFatal(VELLUM_ERROR_MEMORY_NOT_INITIALIZED, name, -1);
}

/* A tag's first heap, out of the common path. */
static __attribute__((noinline)) HEAPREC *CreateFirstHeap(const char *tag, int line, DWORD key) {
    return VMemCreateHeap(tag, line, key, key & 0xFF, 4096, 4096, 65536);
}

/* The rest of VMemAlloc once the heap is known, its lock held. */
static __attribute__((noinline)) void *AllocInHeap(HEAPREC *heap, VMEMLOCK *lock, BOOL fast, DWORD size,
                                                   DWORD flags) {
    void *ptr = HeapAlloc(heap, flags, size);
    VMemLockLeaveAs(lock, fast);
    HEAPREC *emptied = LOAD(g_vmemLastEmptied);
    if (__builtin_expect(emptied != NULL, 0) && emptied != heap)
        VMemReleaseEmptyHeaps();
    return ptr;
}

/* VMemAlloc in full, for every request the common path leaves aside. */
static __attribute__((noinline)) void *AllocGeneral(DWORD size, const char *tag, int line, DWORD flags) {
    if (__builtin_expect(!LOAD(s_initialized), 0))
        InitializeOrDie("VMemAlloc()");
    DWORD key = KeyOfTag(tag, line);
    DWORD listIndex = key & 0xFF;
    VMEMLOCK *lock = &s_listLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    HEAPREC *heap = FirstHeapOfKey(listIndex, key);
    if (__builtin_expect(heap == NULL, 0))
        heap = CreateFirstHeap(tag, line, key);
    return AllocInHeap(heap, lock, fast, size, flags);
}

static __attribute__((noinline)) void *ReleaseEmptyHeapsAndReturn(void *ptr) {
    VMemReleaseEmptyHeaps();
    return ptr;
}

/*
 * VMemAlloc's common path once the list's lock is taken (by the owner's
 * fast way when `fast`, a constant in each of its two copies, so that the
 * way out needs no test): the heap the list remembers for the key, and a
 * block from its top.  Everything else (another key remembered, a free list
 * that could serve, merging due, pages to commit) goes out by a tail call.
 */
static inline __attribute__((always_inline)) void *AllocCommon(VMEMLOCK *lock, DWORD key, DWORD size,
                                                               const char *tag, int line, DWORD flags,
                                                               BOOL fast) {
    HEAPREC *heap = lock->firstHeap;
    if (__builtin_expect(lock->firstHeapKey != key, 0)) {
        VMemLockLeaveAs(lock, fast);
        return AllocGeneral(size, tag, line, flags);
    }
    DWORD raw = size + (DWORD)sizeof(BLOCKHEADER);
    DWORD blockSize = (raw + 7) & ~7u;
    DWORD c = VMemSizeClass(blockSize);
    VMEMADDR top = heap->top;
    /* From the top only when no free list could serve the request and no
     * merging is due (its own list being empty, at 4 fragments). */
    if (__builtin_expect((heap->listMask >> c) != 0 || heap->fragmentCount >= 4 ||
                             top - VMemHeapBase(heap) + blockSize > heap->committedSize,
                         0))
        return AllocInHeap(heap, lock, fast, size, flags);
    heap->top = top + blockSize;
    heap->blockCount++;
    BLOCKHEADER *block = (BLOCKHEADER *)(g_vmemArenaBase + top);
    /* The header's first four bytes in one store (size, padding, no flags;
     * both faces are little-endian), then the signature. */
    DWORD sizeAndPadding = blockSize | (blockSize - raw) << 16;
    __builtin_memcpy(block, &sizeAndPadding, sizeof sizeAndPadding);
    block->signature = heap->signature;
    VMemLockLeaveAs(lock, fast);
    HEAPREC *emptied = LOAD(g_vmemLastEmptied);
    if (__builtin_expect(emptied != NULL, 0) && emptied != heap)
        return ReleaseEmptyHeapsAndReturn(block + 1);
    return block + 1;
}

/*
 * The common request, with no call and so no stack frame of its own: a
 * small block without zeroing or check word, for a cached tag whose heap
 * its list remembers, taken from the heap's top within its committed pages
 * while no free list could serve it, the lock taken without waiting.
 * Anything else goes the whole way, found out before anything has changed.
 */
void *VMemAlloc(DWORD size, const char *tag, int line, DWORD flags) {
    /* Below s_commonBelow: initialised, and neither large nor checked. */
    if (__builtin_expect(size >= LOAD(s_commonBelow) || (flags & VMEM_ZERO), 0))
        return AllocGeneral(size, tag, line, flags);
    DWORD key;
    if (__builtin_expect(!CachedKeyOfTag(tag, line, &key), 0))
        return AllocGeneral(size, tag, line, flags);
    VMEMLOCK *lock = ListLock(key & 0xFF);
    if (__builtin_expect(VMemLockEnterAsOwner(lock), 1))
        return AllocCommon(lock, key, size, tag, line, flags, TRUE);
    if (__builtin_expect(VMemLockTryEnterHeld(lock), 1))
        return AllocCommon(lock, key, size, tag, line, flags, FALSE);
    return AllocGeneral(size, tag, line, flags);
}

/* VMemFree in full, for every block the common path leaves aside. */
static __attribute__((noinline)) BOOL FreeGeneral(void *ptr) {
    if (__builtin_expect(!LOAD(s_initialized), 0) && !VMemInitialize()) {
        VErrSetLastError(VELLUM_ERROR_MEMORY_NOT_INITIALIZED);
        return FALSE;
    }
    DWORD entry, listIndex;
    if (!CheckPointer(ptr, &entry, &listIndex))
        return FALSE;
    VMEMLOCK *lock = &s_listLocks[listIndex];
    BOOL fast = VMemLockEnter(lock);
    HEAPREC *heap;
    BLOCKHEADER *header;
    BOOL valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
    if (valid)
        VMemFreeBlockInline(heap, header);
    VMemLockLeaveAs(lock, fast);
    return valid;
}

/* VMemFree's common path once the heap's list lock is taken (`fast` as
 * for AllocCommon): a valid small block in use without a check word. */
static inline __attribute__((always_inline)) BOOL FreeCommon(VMEMLOCK *lock, const DWORD *slot, DWORD entry,
                                                             HEAPREC *heap, void *ptr, VMEMADDR at, BOOL fast) {
    if (__builtin_expect(__atomic_load_n(slot, __ATOMIC_RELAXED) != entry || !VMemIsPlainBlockInUse(heap, ptr, at), 0)) {
        VMemLockLeaveAs(lock, fast);
        return FreeGeneral(ptr);
    }
    BLOCKHEADER *block = (BLOCKHEADER *)ptr - 1;
    VMemFreeBlockRestInline(heap, block, block->flags);
    VMemLockLeaveAs(lock, fast);
    return TRUE;
}

/*
 * The common free, with no call: a valid small block in use without a
 * check word, the lock taken without waiting.  Anything else goes the whole
 * way, the lock left first.
 */
BOOL VMemFree(void *ptr, const char *tag, int line, DWORD flags) {
    if (__builtin_expect(!LOAD(s_initialized) || ptr == NULL, 0))
        return FreeGeneral(ptr);
    /* Nothing before the pointer is read until the table says whose slot
     * it lies in; a large block's slot goes the whole way. */
    uintptr_t offset = (uintptr_t)ptr - g_vmemArenaBase;
    if (sizeof(void *) > 4 && __builtin_expect(offset >> 16 >= VMEM_SLOT_COUNT, 0))
        return FreeGeneral(ptr);
    const DWORD *slot = &g_vmemSlots[offset >> 16];
    DWORD entry = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (__builtin_expect((entry & VMEM_SLOT_KIND) != VMEM_SLOT_HEAP, 0))
        return FreeGeneral(ptr);
    VMEMADDR at = (VMEMADDR)offset - (DWORD)sizeof(BLOCKHEADER);
    HEAPREC *heap = (HEAPREC *)((BYTE *)ptr - (offset - (entry & 0xFFFF0000u)));
    VMEMLOCK *lock = ListLock(VMemListOfSlotEntry(entry));
    if (__builtin_expect(VMemLockEnterAsOwner(lock), 1))
        return FreeCommon(lock, slot, entry, heap, ptr, at, TRUE);
    if (__builtin_expect(VMemLockTryEnterHeld(lock), 1))
        return FreeCommon(lock, slot, entry, heap, ptr, at, FALSE);
    return FreeGeneral(ptr);
}

void *VMemReAlloc(void *ptr, DWORD size, const char *tag, int line, DWORD flags) {
    if (!LOAD(s_initialized))
        InitializeOrDie("VMemReAlloc()");
    void *result = NULL;
    DWORD entry, listIndex;
    BOOL valid = CheckPointer(ptr, &entry, &listIndex);
    if (valid) {
        VMEMLOCK *lock = &s_listLocks[listIndex];
        VMemLockEnter(lock);
        HEAPREC *heap;
        BLOCKHEADER *header;
        valid = FindAndCheckBlock(ptr, entry, listIndex, &heap, &header);
        if (valid)
            result = VMemResizeBlock(heap, ptr, header, size, flags);
        VMemLockLeave(lock);
    }
    if (!valid) {
        /* The check's code stays as the last error. */
        DWORD reason = VErrGetLastError();
        result = VMemAlloc(size, tag, line, flags);
        VErrSetLastError(reason);
    }
    return result;
}

/*
 * An empty heap that may stay linked gives back all but its first commit
 * step and stays, as VMemMarkHeapEmpty leaves one that keeps no more; the
 * others are unlinked and their regions released (into the cache when it
 * has room).
 */
void VMemReleaseEmptyHeaps(void) {
    STORE(g_vmemLastEmptied, (HEAPREC *)NULL);
    for (int i = 0; i < VMEM_LIST_COUNT; i++) {
        if (!LOAD(g_vmemEmptyMarks[i]))
            continue;
        VMemLockEnter(&s_listLocks[i]);
        STORE(g_vmemEmptyMarks[i], (BYTE)0);
        VMEMADDR *link = &g_vmemLists[i];
        while (*link) {
            HEAPREC *heap = VMemHeapAt(*link);
            if (heap->blockCount == 0 && MayStayLinked(heap)) {
                heap->committedSize = DecommitBeyond((BYTE *)heap, heap->committedSize, LinkedKeep(heap));
                link = &heap->next;
            } else if (heap->blockCount == 0) {
                *link = heap->next;
                ForgetFirstHeap(i);
                ReleaseHeapRegion(heap);
            } else {
                link = &heap->next;
            }
        }
        VMemLockLeave(&s_listLocks[i]);
    }
}

void VMemDestroyHeap(VMEMADDR *link) {
    HEAPREC *heap = VMemHeapAt(*link);
    VMEMADDR at = heap->firstBlock;
    while (at != heap->top) {
        BLOCKHEADER *block = VMemBlockAt(at);
        VMEMADDR next = at + block->size;
        if (!(block->flags & VMEM_BLOCK_FREE)) {
            if (g_vmemDebugErrorOutput) {
                char line[1024];
                VStrPrintf(line, sizeof line, "Vellum Error : memory never released -- %s, %i\n",
                           heap->tagText, heap->line);
                VOsOutputDebugString(line);
            } else {
                VErrSetLastError(VELLUM_ERROR_BLOCK_NEVER_FREED);
            }
            VMemFreeBlock(heap, block);
            if (heap->blockCount == 0)
                break; /* the heap was reset: its top is its first block */
        }
        at = next;
    }
    *link = heap->next;
    ForgetFirstHeap(heap->listIndex);
    ReleaseHeapRegion(heap);
}

BOOL VMemDestroy(void) {
    if (!LOAD(s_initialized))
        return TRUE;
    STORE(s_commonBelow, (DWORD)0);
    STORE(s_initialized, FALSE);
    for (int i = 0; i < VMEM_LIST_COUNT; i++) {
        VMemLockEnter(&s_listLocks[i]);
        STORE(g_vmemEmptyMarks[i], (BYTE)0);
        VMEMADDR *link = &g_vmemLists[i];
        while (*link) {
            HEAPREC *heap = VMemHeapAt(*link);
            if (heap->blockCount == 0) {
                *link = heap->next;
                ForgetFirstHeap(i);
                ReleaseHeapRegion(heap);
            } else {
                VMemDestroyHeap(link);
            }
        }
        VMemLockLeave(&s_listLocks[i]);
        VMemLockDelete(&s_listLocks[i]);
    }
    STORE(g_vmemLastEmptied, (HEAPREC *)NULL);
    EmptyRegionCache();
    return TRUE;
}

HVHEAP VMemFindHeap(const char *tag, int line) {
    DWORD key = VMemKeyOfTag(tag, line);
    DWORD listIndex = key & 0xFF;
    VMemLockEnter(&s_listLocks[listIndex]);
    HEAPREC *heap = FirstHeapOfKey(listIndex, key);
    VMemLockLeave(&s_listLocks[listIndex]);
    return heap;
}

HVHEAP VMemListHead(DWORD listIndex) {
    return VMemHeapAt(g_vmemLists[listIndex & 0xFF]);
}

void VMemEnterList(DWORD listIndex) {
    VMemLockEnter(&s_listLocks[listIndex & 0xFF]);
}

void VMemLeaveList(DWORD listIndex) {
    VMemLockLeave(&s_listLocks[listIndex & 0xFF]);
}

DWORD VMemListLockState(DWORD listIndex) {
    VMEMLOCK *lock = &s_listLocks[listIndex & 0xFF];
    if (__atomic_load_n(&lock->revoked, __ATOMIC_ACQUIRE))
        return VMEM_LOCK_PLAIN;
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) ? VMEM_LOCK_BIASED : VMEM_LOCK_UNOWNED;
}
