/*
 * path.cpp -- library paths (backslashes) to system paths and back, and
 * the mapping of errno to Win32 codes.
 */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "vellum/os/error.h"
#include "vellum/os/posix/internal.h"

// Converts paths between the library's backslashes and the system's slashes, and turns errno
// values into Win32 codes. The system form goes to a separate buffer, which must hold the NUL too,
// while the library form is made in place, as the length never changes. VOsPosixFail maps and
// records the current errno, so it has to run before another call can overwrite it. With fault
// injection built in, VOsPosixFaultErrno searches the same mapping backwards.
BOOL VOsPosixSystemPath(const char *path, char *out, size_t size)
{
    size_t n = strlen(path);
    if (n + 1 > size) {
        VOsSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    for (size_t i = 0; i <= n; ++i)
        out[i] = path[i] == '\\' ? '/' : path[i];
    return TRUE;
}

void VOsPosixToLibraryPath(char *path)
{
    for (; *path; ++path)
        if (*path == '/')
            *path = '\\';
}

/* Whether the directory part of a system path exists. */
static BOOL ParentExists(const char *path)
{
    char parent[4096];
    size_t n = strlen(path);
    // Too long to check: TRUE lets the caller fall back to ERROR_FILE_NOT_FOUND.
    if (n >= sizeof parent)
        return TRUE;
    memcpy(parent, path, n + 1);
    char *slash = strrchr(parent, '/');
    if (!slash)
        return TRUE;
    // For "/name" the parent is the root; cutting at this slash would leave an empty path, on
    // which stat fails.
    if (slash == parent)
        return TRUE;
    *slash = '\0';
    struct stat st;
    return stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD VOsPosixErrorFromErrno(int e, const char *path)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    // ENOENT does not say which part is missing. For "/a/b/c" the code is ERROR_PATH_NOT_FOUND if
    // /a/b is no directory, otherwise ERROR_FILE_NOT_FOUND; without a path it is the latter.
    case ENOENT: return (path && !ParentExists(path)) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_GEN_FAILURE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EBUSY: return ERROR_BUSY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ESPIPE: return ERROR_SEEK;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EXDEV: return 17;  /* ERROR_NOT_SAME_DEVICE */
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return 1921;  /* ERROR_CANT_RESOLVE_FILENAME */
    default: return ERROR_GEN_FAILURE;
    }
}

// The result is always FALSE, so a failing BOOL function can return it directly.
BOOL VOsPosixFail(const char *path)
{
    VOsSetLastError(VOsPosixErrorFromErrno(errno, path));
    return FALSE;
}

#ifdef VELLUM_FAULT_INJECTION
#include "vellum/os/fault.h"

BOOL VOsPosixFaultErrno(DWORD kind)
{
    DWORD code;
    if (!VOsFaultHit(kind, &code))
        return FALSE;
    /* The first errno the table above turns into the code, so that the
     * caller's own mapping gives the injected code back. */
    static const int kCandidates[] = {
        ENOENT, ENOTDIR, EACCES, EEXIST, ENOTEMPTY, ENOSPC, EMFILE, EBADF,
        ENOMEM, ENAMETOOLONG, EROFS, EINVAL, ETXTBSY, EBUSY, ENOEXEC, EAGAIN,
        ESPIPE, ETIMEDOUT, ENOSYS, EXDEV, EPIPE, ELOOP};
    // Stays in place when no candidate matches, and the caller then reports ERROR_GEN_FAILURE.
    errno = EIO;
    // Where several errnos share a code the first wins: ERROR_ACCESS_DENIED gives EACCES. The NULL
    // path keeps ENOENT independent of the file system.
    for (int e : kCandidates)
        if (VOsPosixErrorFromErrno(e, NULL) == code) {
            errno = e;
            break;
        }
    return TRUE;
}
#endif
