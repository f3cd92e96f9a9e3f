/*
 * console.h -- the standard streams of a console program: whether one is a
 * terminal, and raw bytes on standard output.
 */
#ifndef VELLUM_OS_CONSOLE_H
#define VELLUM_OS_CONSOLE_H

#include "vellum/os/types.h"

#define VOS_STANDARD_INPUT 0
#define VOS_STANDARD_OUTPUT 1
#define VOS_STANDARD_ERROR 2

/* TRUE when the standard stream (VOS_STANDARD_*) is a terminal (a console
 * on Windows); FALSE for a file, a pipe, a closed stream or another number.
 * Sets no last error. */
BOOL VOsStandardStreamIsTerminal(int stream);

/*
 * Makes standard output carry bytes as they are: on Windows the C run-time
 * otherwise turns LF into CR LF.  Call before anything is written to it.
 * POSIX has nothing to change.  TRUE when the mode is set (always on
 * POSIX); FALSE otherwise, the mode then as it was.  Sets no last error.
 */
BOOL VOsSetStandardOutputBinary(void);

#endif /* VELLUM_OS_CONSOLE_H */
