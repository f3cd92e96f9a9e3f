/*
 * os.h -- the platform layer: the only door from the library and the
 * program to the operating system.
 *
 * Each facility has a header of its own; this one gathers them.  The win32
 * backend (vellum/os/win32/) is a thin shell over the Win32 calls with the
 * arguments the library needs; the posix backend (vellum/os/posix/) stands in
 * for each Windows facility with POSIX and glibc.  Error codes are Win32
 * codes on both faces.
 */
#ifndef VELLUM_OS_OS_H
#define VELLUM_OS_OS_H

#include "vellum/os/types.h"
#include "vellum/os/error.h"
#include "vellum/os/sync.h"
#include "vellum/os/file.h"
#include "vellum/os/module.h"
#include "vellum/os/registry.h"
#include "vellum/os/heap.h"

#endif /* VELLUM_OS_OS_H */
