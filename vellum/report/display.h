/*
 * display.h -- the critical-error display: the library's one way to stop on
 * an error that cannot be returned, the handle-leak report and the error
 * module's shutdown.
 *
 * VErrShowError tells the user in a message box, writes one debugger line
 * and an error log file (errlog.h), then by the answer breaks into the
 * debugger, keeps running or terminates the process.
 *
 * This module sits above the memory manager and the registry module and
 * uses both; the manager, which must show its own fatal errors, is handed
 * VErrShowError when the program starts (VMemSetFatalErrorProc), so that
 * it never includes this header.  None of these calls reports its outcome
 * through the last error unless it says so; the platform calls they make
 * may leave any value there.
 */
#ifndef VELLUM_REPORT_DISPLAY_H
#define VELLUM_REPORT_DISPLAY_H

#include "vellum/os/types.h"

/*
 * What the name argument of VErrShowError is when the line argument is not
 * a source line.  Any other value (0, a positive line, below -5) is a line
 * of the source file given as the name.
 */
#define VERR_LINE_FUNCTION (-1)  /* "Function:" the name of a function */
#define VERR_LINE_OBJECT (-2)    /* "Object:" a record type's tag name */
#define VERR_LINE_HANDLE (-3)    /* "Handle:" a handle's type and description */
#define VERR_LINE_FILE (-4)      /* "File:" a file, without a line */
#define VERR_LINE_EXCEPTION (-5) /* "Exception:" an exception's description */

/*
 * An error handler: called with the error's code, its text, the shown name
 * (may be NULL), the line argument and the further text (never NULL), under
 * the error lock.  The texts are the display's and live only during the
 * call.  Returning FALSE means the handler dealt with the error: no box is
 * shown and the display goes on as if the user had given the answer that
 * keeps running (recoverable) or terminates (not recoverable).
 */
typedef BOOL (*VERRHANDLERPROC)(DWORD code, const char *errorText,
                                const char *name, int line, const char *text);

/*
 * Shows the critical-error box for `code` and acts on the answer.
 *   name, line   the place, as the VERR_LINE_* kinds say; name may be NULL
 *   text         the failed expression of an assertion
 *                (VELLUM_ERROR_ASSERTION) or any further text; may be NULL
 *   recoverable  whether the user may keep running
 *   exitCode     the process exit code when the display terminates
 * The texts are only read, during the call; nothing is allocated from the
 * memory manager, so it may report the manager's own failures.  Writes the
 * debugger line and an error log on every display, handled or not.
 * TRUE: the caller goes on (after a debugger break or a decision to keep
 * running).  FALSE: nothing was shown (another display is running, or
 * errors are suppressed after a terminate decision), or a termination was
 * decided but did not end the process.  Either way the last error is not
 * a result of this call.
 */
BOOL VErrShowError(DWORD code, const char *name, int line, const char *text,
                   BOOL recoverable, DWORD exitCode);

/*
 * Reports a tracked handle that was never released ("HVFILE", its file's
 * name) through VErrShowError as a recoverable VELLUM_ERROR_HANDLE_NEVER_RELEASED
 * of kind VERR_LINE_HANDLE, when the `Debug Memory` setting under
 * "Internal" is nonzero (read once per process; reading it may leave the
 * registry's code as the last error).  Both texts are only read; either
 * may be NULL.  Returns nothing.
 */
void VErrReportHandleLeak(const char *typeName, const char *description);

/*
 * Adds an error handler at the tail of the handler list; handlers are
 * asked in the order they were added.  The record (tag ".?AUHANDLER@@")
 * comes from the memory manager and belongs to this module until
 * VErrShutdown frees it; a handler cannot be removed on its own.  TRUE when
 * added; FALSE with ERROR_INVALID_PARAMETER (87) for a NULL callback.
 */
BOOL VErrAddHandler(VERRHANDLERPROC callback);

/*
 * Frees what the error module holds: the handler records, the message
 * sources and the error lock.  Called once at the end of the run, when no
 * other thread uses the module, after the archive module's shutdown and
 * before the memory manager's; a later display or text lookup sets them up
 * again (handlers must be added again).  Always TRUE; sets no last error.
 */
BOOL VErrShutdown(void);

/*
 * The pending-context slot: a saved thread context that the next display
 * hands to its error log (which then holds the registers and the code at
 * the instruction pointer, and is named "... Crash.txt").  For an exception
 * hook; the slot holds the pointer only, the caller keeps the record alive
 * until the display has taken it.  NULL clears the slot.
 */
struct _CONTEXT;
void VErrSetPendingContext(const struct _CONTEXT *context);

#endif /* VELLUM_REPORT_DISPLAY_H */
