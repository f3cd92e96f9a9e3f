/*
 * file.h -- files and directories by path and by handle.
 *
 * Paths are 8-bit strings with backslashes on both faces; the POSIX backend
 * turns them into '/' on the way to the system.  Calls report failure as
 * their Win32 counterparts do and leave the Win32 code as the last error.
 */
#ifndef VELLUM_OS_FILE_H
#define VELLUM_OS_FILE_H

#include "vellum/os/types.h"

/* CreateFileA with no security attributes and no template.  Returns
 * INVALID_HANDLE_VALUE on failure. */
HANDLE VOsCreateFile(const char *path, DWORD access, DWORD share,
                     DWORD creation, DWORD attributes);

BOOL VOsReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done);
BOOL VOsWriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *done);


/* SetFilePointer: returns the new low 32 bits of the position, or
 * INVALID_SET_FILE_POINTER with the reason as the last error. */
DWORD VOsSetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh,
                        DWORD method);

/* GetFileSize: the low 32 bits, the high ones through `high` when given;
 * INVALID_FILE_SIZE with a last error other than 0 on failure. */
DWORD VOsGetFileSize(HANDLE file, DWORD *high);

/* Writes the file's buffers through to the disk. */
BOOL VOsFlushFile(HANDLE file);

/* Closes a handle of any kind that the layer handed out. */
BOOL VOsCloseHandle(HANDLE handle);

/* DeleteFileA: a read-only file or a directory is refused with
 * ERROR_ACCESS_DENIED on both faces. */
BOOL VOsDeleteFile(const char *path);

/* Renames `from` to `to`, replacing `to` when it exists. */
BOOL VOsMoveFileReplace(const char *from, const char *to);

BOOL VOsCreateDirectory(const char *path);

/* GetFileAttributesA: INVALID_FILE_ATTRIBUTES on failure. */
DWORD VOsGetFileAttributes(const char *path);

/*
 * The name of the file as the file system stores it (FindFirstFileA on
 * the path): the file-name part only, at most size - 1 characters.
 * FALSE when the file does not exist.
 */
BOOL VOsGetStoredFileName(const char *path, char *name, DWORD size);

/* The time of the file's last write, in whole seconds since 1970 (UTC). */
BOOL VOsGetFileWriteSeconds(const char *path, long long *seconds);

/* Called with each entry's name; FALSE stops the listing. */
typedef BOOL (*VOSDIRECTORYVISIT)(const char *name, void *context);

/*
 * Calls `visit` with the name of every entry of `directory` but "." and
 * "..", in the order the file system gives them, until it returns FALSE.
 * Entries added or removed meanwhile may or may not be seen.  FALSE when
 * the directory cannot be read, with the reason as the last error.
 */
BOOL VOsListDirectory(const char *directory, VOSDIRECTORYVISIT visit, void *context);

#endif /* VELLUM_OS_FILE_H */
