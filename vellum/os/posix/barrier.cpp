/*
 * barrier.cpp (posix) -- the thread token's anchor and the process-wide
 * barrier by membarrier's private expedited command, which interrupts every
 * processor running a thread of this process and has it execute a full
 * barrier.  The process registers for it once; where the kernel lacks it,
 * or elsewhere than on Linux, there is no barrier.
 */
#include "vellum/os/barrier.h"

#ifdef __linux__
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

__thread char g_vosThreadTokenAnchor __attribute__((tls_model("initial-exec")));

enum { BARRIER_UNKNOWN, BARRIER_PRESENT, BARRIER_ABSENT };
static int s_barrierState = BARRIER_UNKNOWN;

#ifdef __linux__
static long Membarrier(int command) {
    return syscall(__NR_membarrier, command, 0, 0);
}

/* Registering twice is harmless, so two threads asking at once may both do
 * it. */
static BOOL RegisterBarrier(void) {
    long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
        !(commands & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
        return FALSE;
    return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}
#else
static BOOL RegisterBarrier(void) {
    return FALSE;
}
#endif

BOOL VOsProcessBarrierAvailable(void) {
    int state = __atomic_load_n(&s_barrierState, __ATOMIC_ACQUIRE);
    if (state == BARRIER_UNKNOWN) {
        state = RegisterBarrier() ? BARRIER_PRESENT : BARRIER_ABSENT;
        __atomic_store_n(&s_barrierState, state, __ATOMIC_RELEASE);
    }
    return state == BARRIER_PRESENT;
}

void VOsProcessBarrier(void) {
#ifdef __linux__
    /* Once registered the command fails only for a process that is not
     * registered; an interrupted call is restarted by the kernel. */
    Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
#endif
}
