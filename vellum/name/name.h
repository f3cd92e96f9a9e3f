/*
 * name.h -- the confinement rule for names that come from an archive or a
 * script and become paths below a directory: the program's script commands
 * and the archive tool refuse, never rewrite, a name that could reach
 * outside that directory or open a device.
 *
 * The checks look at the bytes alone: they touch no file, keep no state,
 * set no last error and may run on any thread.
 */
#ifndef VELLUM_NAME_NAME_H
#define VELLUM_NAME_NAME_H

#include "vellum/os/types.h"

/* Stricter checks for a name that becomes a file of its own (the archive
 * tool's output): no empty component (a leading, doubled or trailing
 * separator), no "." component and no control character. */
#define VNAME_WHOLE_COMPONENTS 0x1

/*
 * TRUE when `length` bytes at `component` name a device that Windows
 * reserves in every directory: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to
 * COM9 and LPT1 to LPT9, COM and LPT also followed by the code-page-1252
 * superscripts 1, 2 and 3 (bytes 0xB9, 0xB2, 0xB3); in any case, with
 * anything after a first dot and with trailing dots and spaces.
 */
BOOL VNameIsReservedDevice(const char *component, int length);

/* TRUE for a component of dots and spaces only with two dots or more: the
 * parent directory once the system has dropped trailing dots and spaces. */
BOOL VNameIsParentComponent(const char *component, int length);

/*
 * TRUE when `name` stays below the directory it is joined to: no ':'
 * anywhere (drives, streams, "\??\" prefixes), no parent component and no
 * reserved device as a component, with '\' and '/' both separators; flags
 * add the VNAME_* checks.  A leading separator is allowed without
 * VNAME_WHOLE_COMPONENTS (the joined path drops it), and so is the empty
 * name; with it the empty name is refused.  NULL: FALSE.
 */
BOOL VNameIsConfined(const char *name, DWORD flags);

#endif /* VELLUM_NAME_NAME_H */
