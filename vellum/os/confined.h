/*
 * confined.h -- writing a file below a directory so that nothing outside
 * it can change: every component of the name is walked without following
 * links (a link in the way refuses the write), the bytes go to a temporary
 * file beside the target, and only a complete file takes the target's
 * place, by one rename.  A link standing where the target goes is replaced
 * itself, never written through.
 *
 * Temporaries are named ".vla<process id>-<number>.tmp"; a sweep of a
 * directory removes those whose writing process has ended.
 */
#ifndef VELLUM_OS_CONFINED_H
#define VELLUM_OS_CONFINED_H

#include "vellum/os/types.h"

#define VOS_CONFINED_DEPTH 64 /* components of a name, at most */

/* ERROR_CANT_RESOLVE_FILENAME: a component of the name is a link. */
#define VOS_ERROR_LINK_IN_PATH 1921L

typedef struct VOSCONFINEDFILE {
    intptr_t directory;       /* POSIX: descriptor of the target's directory */
    intptr_t file;            /* the temporary, open for writing */
    HANDLE held[VOS_CONFINED_DEPTH]; /* Win32: directories held against renames */
    DWORD heldCount;
    char directoryPath[MAX_PATH]; /* Win32: the target's directory */
    char temporary[40];       /* the temporary's name in that directory */
    char target[MAX_PATH];    /* the target's last component */
} VOSCONFINEDFILE;

/*
 * Walks `name` (components separated by '\' or '/') below the existing
 * directory `root` (a library path; a link there is followed: it is the
 * caller's choice), making the directories that are missing and refusing
 * any component that is a link (VOS_ERROR_LINK_IN_PATH) or not a
 * directory (ERROR_PATH_NOT_FOUND); empty, "." and ".." components are
 * ERROR_INVALID_NAME.  Then creates a new temporary in the target's
 * directory.  On FALSE nothing is left open or created but directories.
 */
BOOL VOsConfinedCreate(const char *root, const char *name, VOSCONFINEDFILE *out);

/* Appends to the temporary; FALSE with the system's reason (a full disk:
 * ERROR_DISK_FULL). */
BOOL VOsConfinedWrite(VOSCONFINEDFILE *file, const void *data, DWORD count);

/* Writes over bytes already written, at `position` from the start; the
 * next VOsConfinedWrite still appends at the end. */
BOOL VOsConfinedWriteAt(VOSCONFINEDFILE *file, unsigned long long position, const void *data, DWORD count);

/* Flushes and closes the temporary and renames it over the target; on
 * FALSE the temporary is removed and the target is as it was.  Either way
 * the record is released. */
BOOL VOsConfinedCommit(VOSCONFINEDFILE *file);

/* Closes and removes the temporary; the target is untouched. */
void VOsConfinedAbandon(VOSCONFINEDFILE *file);

/* Removes the temporaries of ended processes from the directory `root`
 * joined with `name` (NULL or "" for `root` itself), walked as above. */
void VOsConfinedSweep(const char *root, const char *name);

#endif /* VELLUM_OS_CONFINED_H */
