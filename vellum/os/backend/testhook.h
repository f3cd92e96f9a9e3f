/*
 * testhook.h -- for the backends only: the platform layer's test
 * facilities, the environment variables through which the test suites
 * answer message boxes (ui.h), refuse the termination of the current
 * process (process.h), send the debugger output to a file (debug.h) and,
 * on POSIX, make libraries missing (library.h).
 *
 * Two builds of these calls exist.  A program linked with the test
 * facilities (the object library vellum_testhooks, as the unit suite is)
 * reads the variables.  Every other program, the pre-patch first of all,
 * gets the library's own (testhook_product.cpp): its calls read nothing
 * and always answer "no test facility", so a box is a real box, the
 * debugger output goes only where it belongs and the termination of the
 * current process never returns.  The names of the variables are not even
 * in such a program.
 */
#ifndef VELLUM_OS_BACKEND_TESTHOOK_H
#define VELLUM_OS_BACKEND_TESTHOOK_H

#include "vellum/os/types.h"

struct VOSBOXBUTTONS;

/* The test answer for a box of these buttons: TRUE and the answer (0 for
 * "fail") when one is set, FALSE when the box is to be shown. */
BOOL VOsTestBoxAnswer(const struct VOSBOXBUTTONS *buttons, int *answer);

/* Records a box that VOsTestBoxAnswer answered. */
void VOsTestBoxRecord(const char *text, const char *caption, UINT style, int answer);

/* Whether terminating the current process is to fail. */
BOOL VOsTestTerminateRefused(void);

/* The file the debugger output is appended to: TRUE with its path in
 * `path` (of `size` bytes) when one is set and fits. */
BOOL VOsTestDebugOutputFile(char *path, DWORD size);

/* Whether the library of this Windows name is to be missing (POSIX). */
BOOL VOsTestLibraryMissing(const char *name);

#endif /* VELLUM_OS_BACKEND_TESTHOOK_H */
