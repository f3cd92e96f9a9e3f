/*
 * debug.h -- the debugger: its output line, whether one is attached, a
 * guarded breakpoint, the thread context record and the current position
 * of the running code.
 *
 * On POSIX debugger output goes to standard error; a debugger is present
 * when /proc/self/status names a tracer.
 *
 * Test facility, on both faces, in programs linked with the test facilities
 * only (testhook.h; never the product): when the environment variable
 * VELLUM_DEBUG_OUTPUT names a file, each debugger line is appended to it
 * (on POSIX instead of standard error, on Windows besides the debugger).
 */
#ifndef VELLUM_OS_DEBUG_H
#define VELLUM_OS_DEBUG_H

#include "vellum/os/types.h"

#ifndef _WIN32
/*
 * The thread context record with the x86 register names.  On a 64-bit
 * host the general registers, the instruction, frame and stack pointers
 * are pointer-sized and hold the 64-bit registers of the same roles
 * (Eax is rax, Ebp is rbp, Eip is rip, ...).
 */
typedef struct _CONTEXT {
    DWORD ContextFlags;
    WORD SegGs, SegFs, SegEs, SegDs, SegCs, SegSs;
    ULONG_PTR Edi, Esi, Ebx, Edx, Ecx, Eax;
    ULONG_PTR Ebp, Eip, Esp;
    DWORD EFlags;
} CONTEXT;
#endif

/* OutputDebugStringA. */
void VOsOutputDebugString(const char *text);

/* IsDebuggerPresent. */
BOOL VOsIsDebuggerPresent(void);

/*
 * Executes a breakpoint trap inside a guard that handles it: an attached
 * debugger stops there; without one the trap is swallowed and the call
 * returns normally.  (POSIX raises the trap only when a tracer is there.)
 */
void VOsDebugBreakGuarded(void);

/*
 * The instruction, frame and stack pointer of the function this is written
 * in (it is always inlined into its caller).  The instruction pointer is
 * an address inside the caller.
 */
static inline __attribute__((always_inline)) void
VOsGetCurrentPosition(ULONG_PTR *pc, ULONG_PTR *frame, ULONG_PTR *stack)
{
    void *ip, *sp;
#if defined(__x86_64__)
    __asm__ volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1" : "=r"(ip), "=r"(sp));
#elif defined(__i386__)
    __asm__ volatile("call 1f\n1:\tpop %0\n\tmov %%esp, %1" : "=r"(ip), "=r"(sp));
#else
    ip = __builtin_return_address(0);
    sp = __builtin_frame_address(0);
#endif
    *pc = (ULONG_PTR)ip;
    *frame = (ULONG_PTR)__builtin_frame_address(0);
    *stack = (ULONG_PTR)sp;
}

#endif /* VELLUM_OS_DEBUG_H */
