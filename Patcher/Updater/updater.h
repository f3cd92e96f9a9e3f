/*
 * updater.h -- the stand-in updater FCUPDATE.EXE: what it shares between
 * its two faces.
 *
 * The stand-in holds the updater's named event while it runs, records its
 * start and the hand-off values it finds in FCUPDATE.LOG in its working
 * directory, and ends by itself after a short time (UPDATER_LIFETIME_MS,
 * or the milliseconds in the environment variable FCUPDATE_LIFETIME_MS).
 * On Windows it also shows a window of the class "FCUpdateWndClass".
 * FCUPDATE_EVENT_NAME, when set, names another event for it to hold.
 */
#ifndef PATCHER_UPDATER_UPDATER_H
#define PATCHER_UPDATER_UPDATER_H

#include "vellum/os/types.h"

#define UPDATER_LIFETIME_MS 3000
#define UPDATER_RECORD_FILE "FCUPDATE.LOG"

/* Takes the updater's event; FALSE when another updater holds it. */
BOOL UpdaterStart(HANDLE *event);
/* Appends the start, whether this updater holds the event (another one
 * may have it; this one then ends at once with exit code 2) and the
 * hand-off values to the record file. */
void UpdaterRecord(const char *commandLine, BOOL holdsEvent);
/* How long to stay. */
DWORD UpdaterLifetime(void);

#endif /* PATCHER_UPDATER_UPDATER_H */
