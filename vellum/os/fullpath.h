/*
 * fullpath.h -- the full path of a file name (GetFullPathNameA).
 */
#ifndef VELLUM_OS_FULLPATH_H
#define VELLUM_OS_FULLPATH_H

#include "vellum/os/types.h"

/*
 * The absolute form of `path` with "." and ".." components resolved, into
 * `buffer` of `size` bytes.  Returns its length without the NUL; when it
 * does not fit, the size it needs (NUL included) and nothing is written;
 * 0 on failure with the reason as the last error.
 */
DWORD VOsGetFullPathName(const char *path, DWORD size, char *buffer);

/*
 * TRUE when `path` names one place whatever the current directory and
 * drive: on Windows a drive with its root ("C:\x", "C:/x") or a UNC path
 * ("\\server\share"); on POSIX a path from the root ("\x" or "/x").  An
 * empty path, a bare drive ("C:x") or one relative to the current
 * directory or drive ("\x" on Windows) is not.
 */
BOOL VOsIsAbsolutePath(const char *path);

#endif /* VELLUM_OS_FULLPATH_H */
