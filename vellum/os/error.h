/*
 * error.h -- the calling thread's last-error value and the text of a code.
 */
#ifndef VELLUM_OS_ERROR_H
#define VELLUM_OS_ERROR_H

#include "vellum/os/types.h"

/* The calling thread's Win32 last-error value. */
DWORD VOsGetLastError(void);
void VOsSetLastError(DWORD code);

/*
 * Formats the text of message `id` as FormatMessageA does without insert
 * arguments: from the message table of `module` (FORMAT_MESSAGE_FROM_HMODULE)
 * or from the system's table (FORMAT_MESSAGE_FROM_SYSTEM).  `language` 0 or
 * 0x0400 takes the table's own language.  Returns the number of characters
 * written without the NUL, or 0 with the reason as the last error (317 when
 * there is no such message, 122 when the buffer is too small, 87 when the
 * text wants insert arguments).
 */
DWORD VOsFormatMessage(DWORD flags, HMODULE module, DWORD id, DWORD language,
                       char *buffer, DWORD size);

#endif /* VELLUM_OS_ERROR_H */
