/*
 * err.h -- the last-error convention and the text of an error code.
 *
 * Every library operation that fails returns a false or zero result and
 * leaves the reason as the calling thread's Win32 last-error value.
 */
#ifndef VELLUM_ERR_ERR_H
#define VELLUM_ERR_ERR_H

#include "vellum/os/types.h"
#include "vellum/err/errcodes.h"

/* Sets the calling thread's last-error value. */
void VErrSetLastError(DWORD code);

/* The calling thread's last-error value. */
DWORD VErrGetLastError(void);

/*
 * Writes the message text of `code` into the buffer (bufferSize bytes with
 * the NUL).  Library and DirectX codes come from the program's own message
 * table, every other code from the system's; table texts end with CR LF.
 * FALSE when there is no text (the buffer is then empty or as the
 * formatter left it), or with 87 for a missing buffer or a zero size.
 */
BOOL VErrGetErrorText(DWORD code, char *buffer, DWORD bufferSize);

/*
 * The error lock shared with the critical-error display: one re-entrant
 * lock for the process, created by its first user and deleted by
 * VErrDeleteErrorLock, after which the next user creates it again.
 */
void VErrEnterErrorLock(void);
void VErrLeaveErrorLock(void);

/* For the error module's shutdown only: frees the message sources (the
 * next text lookup registers them again) and deletes the error lock. */
void VErrFreeMessageSources(void);
void VErrDeleteErrorLock(void);

#endif /* VELLUM_ERR_ERR_H */
