/*
 * err.h -- the error core: the last-error convention, the library's codes
 * (errcodes.h) and the text of a code.
 *
 * Every library operation that fails returns a false or zero result and
 * leaves the reason as the calling thread's Win32 last-error value.  This
 * module sits right above the string helpers and below every other module,
 * so it takes nothing from the memory manager: its few records come from
 * the platform's process heap.  The critical-error display and the error
 * logs are the report module's (vellum/report/).
 */
#ifndef VELLUM_ERR_ERR_H
#define VELLUM_ERR_ERR_H

#include "vellum/os/types.h"
#include "vellum/err/errcodes.h"

/* Sets the calling thread's last-error value to `code` (any value; the
 * library's codes are in errcodes.h).  Returns nothing. */
void VErrSetLastError(DWORD code);

/* Returns the calling thread's last-error value, as the last failing call
 * (or VErrSetLastError) left it.  Changes nothing. */
DWORD VErrGetLastError(void);

/*
 * Writes the message text of `code` into the caller's buffer of bufferSize
 * bytes, the NUL included.  Codes of the
 * library's facility (0x510) and the DirectDraw and DirectSound facilities
 * come from the running program's own message table, every other code from
 * the system's; table texts end with CR LF.  The message sources are set up
 * on the first call (records from the process heap, freed by
 * VErrFreeMessageSources).
 *
 * TRUE with the text in the buffer.  FALSE when there is no text for the
 * code or it does not fit (ERROR_INSUFFICIENT_BUFFER, 122), the buffer then
 * empty or as the formatter left it and the last error the formatter's; or
 * FALSE with ERROR_INVALID_PARAMETER (87) for a NULL buffer or a zero size,
 * the buffer untouched.  Takes the error lock for a moment;
 * any thread may call it.
 */
BOOL VErrGetErrorText(DWORD code, char *buffer, DWORD bufferSize);

/*
 * The error lock shared with the critical-error display: one re-entrant
 * lock for the process.  VErrEnterErrorLock creates it on its first use
 * (safe when threads race to be first) and waits for it; every enter is
 * paired with one VErrLeaveErrorLock on the same thread.  Neither sets the
 * last error nor fails.
 */
void VErrEnterErrorLock(void);
void VErrLeaveErrorLock(void);

/*
 * For the error module's shutdown (VErrShutdown) only, when no other thread
 * uses the module.  VErrFreeMessageSources frees the message-source records
 * (the next text lookup sets them up again); VErrDeleteErrorLock deletes
 * the error lock when it exists (the next enter creates it again).  Neither
 * sets the last error.
 */
void VErrFreeMessageSources(void);
void VErrDeleteErrorLock(void);

#endif /* VELLUM_ERR_ERR_H */
