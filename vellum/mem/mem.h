/*
 * mem.h -- the library's tagged memory manager.
 *
 * Every block is asked for under a tag, a text and a line that name the
 * allocating place (by habit the source file and line; a container uses its
 * element type's name and -2; a function its own name and -1).  Blocks of one
 * tag live in heaps of their own.  The manager sets itself up on its first
 * call and reads its options ("Debug Memory", "Protect Memory", "Debug Error
 * Output" under the library key "Internal") then.
 *
 * A heap whose blocks are all freed is released at the next allocation in
 * another heap, and what released heaps keep is bounded: each of the
 * 256 heap lists keeps at most one empty first heap linked (64 KiB of
 * address space, 4 KiB committed), and a cache keeps at most 8 released
 * regions of up to 1 MiB, each with at most an eighth committed.  So at most
 * 2 MiB of memory and 24 MiB of address space are kept for heaps no block
 * uses; VMemDestroy gives all of it back.
 *
 * VMemAlloc never returns NULL: when memory cannot be had the critical-error
 * display is shown and the process ends with exit code 1.  The manager sits
 * below the display, so it reaches it through a pointer that the display
 * installs at program start-up (VMemSetFatalErrorProc).  Bad pointers given
 * to VMemFree or VMemReAlloc never end the process; the last error says what
 * was wrong (VELLUM_ERROR_FREE_NULL, VELLUM_ERROR_INVALID_BLOCK,
 * VELLUM_ERROR_BLOCK_NOT_ALLOCATED; VELLUM_ERROR_BLOCK_CORRUPT for an
 * overrun caught by the check word, the block being freed all the same).
 */
#ifndef VELLUM_MEM_MEM_H
#define VELLUM_MEM_MEM_H

#include "vellum/os/types.h"

#define VMEM_ZERO 0x08     /* zero-fill the new bytes */
#define VMEM_NO_MOVE 0x10  /* VMemReAlloc: resize in place or fail */

/* A block of at least `size` bytes; VMEM_ZERO zero-fills it. */
void *VMemAlloc(DWORD size, const char *tag, int line, DWORD flags);

/* Frees a block.  tag, line and flags are not used. */
BOOL VMemFree(void *ptr, const char *tag, int line, DWORD flags);

/*
 * Resizes a block, moving it within its heap when it cannot grow in place.
 * A NULL or invalid ptr allocates `size` bytes afresh under the tag, the
 * reason staying as the last error.  With VMEM_NO_MOVE only an in-place
 * resize is done; NULL then means it was not possible and the block is
 * untouched.  VMEM_ZERO zero-fills the bytes beyond the old size.
 */
void *VMemReAlloc(void *ptr, DWORD size, const char *tag, int line,
                  DWORD flags);

/*
 * Frees every block still in use, reporting each as never released (with
 * "Debug Error Output" on, one line each on the debugger output), and
 * releases every heap.  The next call of the manager sets it up afresh.
 * Always TRUE.
 */
BOOL VMemDestroy(void);

/*
 * The display a fatal error of the manager is shown with, shaped like
 * VErrShowError: called with the code (ERROR_NOT_ENOUGH_MEMORY, or
 * VELLUM_ERROR_MEMORY_NOT_INITIALIZED), the allocating place (tag text and
 * line, or a function's name and -1), no text, not recoverable and exit
 * code 1.  Whatever it returns, the process then ends with exit code 1.
 */
typedef BOOL (*VMEMFATALPROC)(DWORD code, const char *name, int line, const char *text,
                              BOOL recoverable, DWORD exitCode);

/*
 * Sets the display of the manager's fatal errors and returns the one set
 * before (NULL at first); NULL removes it.  The critical-error display
 * (vellum/report/display.h) installs VErrShowError when the program starts,
 * in every program that links it; until one is set a fatal error shows
 * nothing and ends the process with exit code 1.  Sets no last error.
 */
VMEMFATALPROC VMemSetFatalErrorProc(VMEMFATALPROC proc);

#endif /* VELLUM_MEM_MEM_H */
