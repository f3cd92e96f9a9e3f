/*
 * display.h -- the critical-error display: the library's one way to stop on
 * an error that cannot be returned, the handle-leak report and the error
 * module's shutdown.
 *
 * VErrShowError tells the user in a message box, writes one debugger line
 * and an error log file (errlog.h), then by the answer breaks into the
 * debugger, keeps running or terminates the process.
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
 * An error handler: called with the error's code, its text, the shown name,
 * the line argument and the further text (never NULL).  Returning FALSE
 * means the handler dealt with the error and no box is shown.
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
 * TRUE: the caller goes on (after a debugger break or a decision to keep
 * running).  FALSE: nothing was shown (another display is running, or
 * errors are suppressed after a terminate decision), or a termination was
 * decided but did not end the process.
 */
BOOL VErrShowError(DWORD code, const char *name, int line, const char *text,
                   BOOL recoverable, DWORD exitCode);

/*
 * Reports a tracked handle that was never released ("HVFILE", its file's
 * name) through VErrShowError, when the `Debug Memory` setting under
 * "Internal" is nonzero (read once per process).  description may be NULL.
 */
void VErrReportHandleLeak(const char *typeName, const char *description);

/*
 * Adds an error handler at the tail of the handler list (a HANDLER record
 * from the memory manager).  FALSE with 87 for a NULL callback.
 */
BOOL VErrAddHandler(VERRHANDLERPROC callback);

/*
 * Frees what the error module holds: the handler records, the message
 * sources and the error lock.  Called once at the end of the run, after
 * the archive module's shutdown and before the memory manager's; a later
 * display or text lookup sets them up again.  Always TRUE.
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
