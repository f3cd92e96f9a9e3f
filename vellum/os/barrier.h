/*
 * barrier.h -- a cheap token of the running thread and the process-wide
 * memory barrier: the two halves of a lock whose common side runs without
 * locked instructions and whose rare side pays for both (the memory
 * manager's list locks).
 *
 * VOsProcessBarrier makes every other thread of the process that is
 * running at the time execute a full memory barrier before it returns, and
 * is one itself for the caller.  A thread that does its stores and loads
 * with no fence between them (only the compiler kept from reordering) is
 * then ordered against the caller as if it had used one.  Where the
 * platform offers no barrier that can be trusted, VOsProcessBarrierAvailable
 * says so and VOsProcessBarrier must not be relied on.
 */
#ifndef VELLUM_OS_BARRIER_H
#define VELLUM_OS_BARRIER_H

#include "vellum/os/types.h"

/*
 * A number naming the calling thread, never 0, the same on every call of
 * one thread and different for any two threads running at once (a thread
 * that has ended may pass its number on to a new one).  One instruction or
 * two, no call: the thread id in the thread's environment block on Windows,
 * the thread pointer (or a thread-local object's address) on POSIX.
 */
#ifdef _WIN32
static inline DWORD_PTR VOsCurrentThreadToken(void) {
#if defined(__i386__)
    DWORD id;
    __asm__("movl %%fs:0x24, %0" : "=r"(id)); /* the TEB's client thread id */
    return id;
#else
    return GetCurrentThreadId();
#endif
}
#else
/* GCC reads the thread pointer itself in one instruction, and a live
 * thread's is its own; elsewhere a thread-local object's address. */
#if defined(__GNUC__) && !defined(__clang__) && defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define VOS_TOKEN_IS_THREAD_POINTER 1
#endif
#endif
#ifdef VOS_TOKEN_IS_THREAD_POINTER
static inline DWORD_PTR VOsCurrentThreadToken(void) {
    return (DWORD_PTR)__builtin_thread_pointer();
}
#else
extern __thread char g_vosThreadTokenAnchor __attribute__((tls_model("initial-exec")));
static inline DWORD_PTR VOsCurrentThreadToken(void) {
    return (DWORD_PTR)&g_vosThreadTokenAnchor;
}
#endif
#endif

/*
 * Whether VOsProcessBarrier is there and trustworthy.  The first call sets
 * the barrier up (on Linux, registers the process for it); later calls only
 * read the answer.  Safe to call from any thread.
 */
BOOL VOsProcessBarrierAvailable(void);

/*
 * FlushProcessWriteBuffers as it should be: every other running thread of
 * the process executes a full memory barrier before this returns.  Only
 * after VOsProcessBarrierAvailable said TRUE.
 */
void VOsProcessBarrier(void);

#endif /* VELLUM_OS_BARRIER_H */
