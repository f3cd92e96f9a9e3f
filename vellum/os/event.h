/*
 * event.h -- named kernel events, used by programs as markers of a running
 * instance.
 *
 * On POSIX an event name is a lock file in the per-user runtime directory
 * ($XDG_RUNTIME_DIR, else a vellum-<uid> folder under the temporary
 * directory).  Every open handle holds a shared lock on it for the life of
 * the handle, so the event exists exactly while some process has it open,
 * as on Windows.
 */
#ifndef VELLUM_OS_EVENT_H
#define VELLUM_OS_EVENT_H

#include "vellum/os/types.h"

/*
 * CreateEventA with no security attributes.  Returns the handle (closed with
 * VOsCloseHandle), or NULL with the reason as the last error.  When an event
 * of that name existed already, the handle is to that event and the last
 * error is ERROR_ALREADY_EXISTS (183); otherwise it is 0.
 */
HANDLE VOsCreateEvent(BOOL manualReset, BOOL initialState, const char *name);

#endif /* VELLUM_OS_EVENT_H */
