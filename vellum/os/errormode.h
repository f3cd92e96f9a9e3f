/*
 * errormode.h -- the process's error mode: whether the system shows its
 * own boxes for critical errors (a drive without a disk) or fails the call.
 *
 * POSIX shows no such boxes; the mode is kept so that it reads back.
 */
#ifndef VELLUM_OS_ERRORMODE_H
#define VELLUM_OS_ERRORMODE_H

#include "vellum/os/types.h"

#ifndef _WIN32
#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOOPENFILEERRORBOX 0x8000
#endif

/* SetErrorMode: returns the previous mode. */
UINT VOsSetErrorMode(UINT mode);

#endif /* VELLUM_OS_ERRORMODE_H */
