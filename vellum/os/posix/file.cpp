/*
 * file.cpp -- POSIX stand-ins for the Win32 file calls.  Share modes are
 * not enforced; everything else follows what a Windows program sees:
 * creation dispositions, directories refused as files, error codes.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"
#include "vellum/os/file.h"
#include "vellum/os/posix/internal.h"

// Opens, reads, seeks and closes files through handle records that wrap POSIX descriptors, and
// answers questions about paths without opening a handle. VOsCreateFile allocates an OSFILE whose
// first member is the shared VOSHANDLE, so one pointer serves as either type. The calls on an open
// file turn the handle back into that record through FileOf, which checks magic and kind, and
// VOsCloseHandle ends its life through the record's own close routine. The calls that take a path
// first convert it to system form in a stack buffer. Failures return FALSE or the call's invalid
// value and leave the reason in the last error.
typedef struct OSFILE {
    VOSHANDLE base;
    int fd;
} OSFILE;

// A `kind` of 0 accepts a handle of any kind, which is how VOsCloseHandle uses it. NULL and
// INVALID_HANDLE_VALUE are ruled out before the magic is read, because neither points to a record.
VOSHANDLE *VOsPosixHandle(HANDLE handle, DWORD kind)
{
    VOSHANDLE *h = (VOSHANDLE *)handle;
    if (!h || handle == INVALID_HANDLE_VALUE || h->magic != VOS_HANDLE_MAGIC
        || (kind && h->kind != kind)) {
        VOsSetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return h;
}

static OSFILE *FileOf(HANDLE handle)
{
    return (OSFILE *)VOsPosixHandle(handle, VOS_HANDLE_FILE);
}

int VOsPosixFileDescriptor(HANDLE handle)
{
    OSFILE *file = FileOf(handle);
    return file ? file->fd : -1;
}

static BOOL CloseFile(VOSHANDLE *handle)
{
    OSFILE *file = (OSFILE *)handle;
    int rc = close(file->fd);
    // Saved at once, since free() may change errno before it is tested.
    int e = errno;
    file->base.magic = 0;
    free(file);
    // EINTR counts as closed: Linux has already released the descriptor by then, and a second
    // close could hit one that another thread has just opened.
    if (rc != 0 && e != EINTR) {
        VOsSetLastError(VOsPosixErrorFromErrno(e, NULL));
        return FALSE;
    }
    return TRUE;
}

HANDLE VOsCreateFile(const char *path, DWORD access, DWORD share,
                     DWORD creation, DWORD attributes)
{
    char sys[4096];
    if (!path || !path[0]) {
        VOsSetLastError(path ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    VOS_FAULT_POINT(creation == OPEN_EXISTING ? VOS_FAULT_FILE_OPEN : VOS_FAULT_FILE_CREATE,
                    INVALID_HANDLE_VALUE);
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return INVALID_HANDLE_VALUE;

    // Keeps the descriptor from leaking into programs started with exec.
    int flags = O_CLOEXEC;
    // Access with neither read nor write, such as 0 for a mere query, still opens read-only,
    // because open() needs one of the three modes.
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;

    struct stat st;
    // Recorded before the open because O_CREAT does not tell whether it made the file; the last
    // error set at the end depends on it.
    BOOL existed = stat(sys, &st) == 0;
    // open() would accept a directory for reading, so it has to be refused here.
    if (existed && S_ISDIR(st.st_mode)) {
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    switch (creation) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    // Without O_CREAT a missing file stays an error. Write access is demanded up front, before
    // open() can touch the contents.
    case TRUNCATE_EXISTING:
        if (!(access & GENERIC_WRITE)) {
            VOsSetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default:
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Counts only when open() creates the file, and the umask still applies: 0666 under umask 022
    // gives 0644. A new 0444 file can still be written through this descriptor, as the mode is
    // checked on later opens.
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd;
    do
        fd = open(sys, flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        VOsSetLastError(VOsPosixErrorFromErrno(e, sys));
        return INVALID_HANDLE_VALUE;
    }
    OSFILE *file = (OSFILE *)calloc(1, sizeof *file);
    if (!file) {
        // No record owns the descriptor yet, so it must be closed here or it would leak.
        close(fd);
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    file->base.magic = VOS_HANDLE_MAGIC;
    file->base.kind = VOS_HANDLE_FILE;
    file->base.close = CloseFile;
    file->fd = fd;
    /* As on Windows, opening over an existing file succeeds with 183. */
    VOsSetLastError((existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS))
                        ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return (HANDLE)file;
}

// Repeats read() until `count` bytes have arrived or the file ends, so a short read is not passed
// on as the result. End of file is a success: asking for 100 bytes with 40 left returns TRUE with
// *done = 40. After an error *done holds what was read before it.
BOOL VOsReadFile(HANDLE handle, void *buffer, DWORD count, DWORD *done)
{
    if (done)
        *done = 0;
    OSFILE *file = FileOf(handle);
    if (!file)
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_READ, FALSE);
    DWORD total = 0;
    while (total < count) {
        ssize_t n = read(file->fd, (char *)buffer + total, count - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return VOsPosixFail(NULL);
        }
        if (n == 0)
            break;
        total += (DWORD)n;
    }
    if (done)
        *done = total;
    return TRUE;
}

// A partial write is carried on from where it stopped: if write() takes 600 of 1000 bytes, the
// next call passes the remaining 400 from offset 600. On an error *done tells how much had already
// gone out.
BOOL VOsWriteFile(HANDLE handle, const void *buffer, DWORD count, DWORD *done)
{
    if (done)
        *done = 0;
    OSFILE *file = FileOf(handle);
    if (!file)
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_WRITE, FALSE);
    DWORD total = 0;
    while (total < count) {
        ssize_t n = write(file->fd, (const char *)buffer + total, count - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = total;
            return VOsPosixFail(NULL);
        }
        total += (DWORD)n;
    }
    if (done)
        *done = total;
    return TRUE;
}

DWORD VOsSetFilePointer(HANDLE handle, LONG distance, LONG *distanceHigh,
                        DWORD method)
{
    OSFILE *file = FileOf(handle);
    if (!file)
        return INVALID_SET_FILE_POINTER;
    VOS_FAULT_POINT(VOS_FAULT_FILE_SEEK, INVALID_SET_FILE_POINTER);
    // With a high half, the two are joined as unsigned bits; the DWORD cast stops a negative low
    // half from spreading ones over the high one. High 1 and low 0 give 4294967296, high -1 and
    // low -10 give -10. Without a high half, `distance` is sign-extended alone.
    long long offset = distanceHigh
        ? (long long)(((unsigned long long)(DWORD)*distanceHigh << 32) | (DWORD)distance)
        : (long long)distance;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // Relative moves are made absolute so that a target before the start can be told apart from
    // other seek errors: at position 100, a distance of -150 gives -50 and ERROR_NEGATIVE_SEEK.
    if (whence != SEEK_SET) {
        off_t base = lseek(file->fd, 0, whence);
        if (base < 0) {
            VOsPosixFail(NULL);
            return INVALID_SET_FILE_POINTER;
        }
        offset += base;
        whence = SEEK_SET;
    }
    if (offset < 0) {
        VOsSetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    off_t pos = lseek(file->fd, (off_t)offset, SEEK_SET);
    if (pos < 0) {
        VOsPosixFail(NULL);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh)
        *distanceHigh = (LONG)((unsigned long long)pos >> 32);
    // The low half of a valid position can equal INVALID_SET_FILE_POINTER, so callers need a
    // cleared last error to tell the two apart.
    VOsSetLastError(ERROR_SUCCESS);
    return (DWORD)pos;
}

// Returns the low 32 bits and puts the rest in *high: a file of 4294967301 bytes gives 5 with
// *high = 1. The last error is cleared on success because a low half of 0xFFFFFFFF looks like
// INVALID_FILE_SIZE.
DWORD VOsGetFileSize(HANDLE handle, DWORD *high)
{
    OSFILE *file = FileOf(handle);
    if (!file)
        return INVALID_FILE_SIZE;
    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        VOsPosixFail(NULL);
        return INVALID_FILE_SIZE;
    }
    if (high)
        *high = (DWORD)((unsigned long long)st.st_size >> 32);
    VOsSetLastError(ERROR_SUCCESS);
    return (DWORD)st.st_size;
}

BOOL VOsFlushFile(HANDLE handle)
{
    OSFILE *file = FileOf(handle);
    if (!file)
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_WRITE, FALSE);
    if (fsync(file->fd) != 0)
        return VOsPosixFail(NULL);
    return TRUE;
}

BOOL VOsCloseHandle(HANDLE handle)
{
    VOSHANDLE *h = VOsPosixHandle(handle, 0);
    if (!h)
        return FALSE;
    /* An injected failure comes after the close: the handle is gone. */
    DWORD kind = h->kind;
    // The close routine may free the record, as CloseFile does, so `h` must not be used after this
    // call.
    BOOL closed = h->close(h);
    if (kind == VOS_HANDLE_FILE)
        VOS_FAULT_POINT(VOS_FAULT_FILE_CLOSE, FALSE);
    return closed;
}

BOOL VOsDeleteFile(const char *path)
{
    char sys[4096];
    if (!path) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_DELETE, FALSE);
    /* DeleteFileA refuses directories and read-only files alike; a link
     * is removed itself, whatever it points to. */
    struct stat st;
    // unlink() asks only for write permission on the directory, so the read-only rule needs its
    // own test. When lstat fails, unlink() is left to report the error.
    if (lstat(sys, &st) == 0
        && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)))) {
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (unlink(sys) != 0)
        return VOsPosixFail(sys);
    return TRUE;
}

// rename() replaces an existing target file in one step, but does not move between file systems.
BOOL VOsMoveFileReplace(const char *from, const char *to)
{
    char sysFrom[4096], sysTo[4096];
    if (!from || !to) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(from, sysFrom, sizeof sysFrom)
        || !VOsPosixSystemPath(to, sysTo, sizeof sysTo))
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_RENAME, FALSE);
    if (rename(sysFrom, sysTo) != 0)
        return VOsPosixFail(sysFrom);
    return TRUE;
}

BOOL VOsCreateDirectory(const char *path)
{
    char sys[4096];
    if (!path) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return FALSE;
    VOS_FAULT_POINT(VOS_FAULT_FILE_CREATE, FALSE);
    if (mkdir(sys, 0777) != 0) {
        // mkdir() gives EEXIST for any existing entry of that name, a plain file included.
        if (errno == EEXIST) {
            VOsSetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        return VOsPosixFail(sys);
    }
    return TRUE;
}

// Follows links, and derives read-only from the owner's write bit alone: 0444 is read-only, 0644
// normal. A directory is reported as such whatever its mode.
DWORD VOsGetFileAttributes(const char *path)
{
    char sys[4096];
    if (!path) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(sys, &st) != 0) {
        VOsPosixFail(sys);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL VOsGetStoredFileName(const char *path, char *name, DWORD size)
{
    char sys[4096];
    if (!path || !name || !size) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return FALSE;
    struct stat st;
    if (stat(sys, &st) != 0)
        return VOsPosixFail(sys);
    /* POSIX file systems store names exactly as they are given. */
    const char *slash = strrchr(sys, '/');
    const char *base = slash ? slash + 1 : sys;
    size_t n = strlen(base);
    // A long name is cut without an error: "report.txt" in a buffer of 5 becomes "repo" and its
    // terminator.
    if (n >= size)
        n = size - 1;
    memcpy(name, base, n);
    name[n] = '\0';
    return TRUE;
}

BOOL VOsListDirectory(const char *directory, VOSDIRECTORYVISIT visit, void *context)
{
    char sys[4096];
    if (!directory || !visit) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(directory, sys, sizeof sys))
        return FALSE;
    DIR *dir = opendir(sys);
    if (dir == NULL)
        return VOsPosixFail(sys);
    for (;;) {
        // readdir() returns NULL both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == NULL) {
            if (errno != 0) {
                int error = errno;
                closedir(dir);
                // closedir() may overwrite errno, which VOsPosixFail reads.
                errno = error;
                return VOsPosixFail(sys);
            }
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // The name lives in readdir's buffer, so a visitor that keeps it must copy it. A visitor
        // returning FALSE ends the listing early, which still counts as success.
        if (!visit(name, context))
            break;
    }
    closedir(dir);
    return TRUE;
}

// The time is in Unix seconds, counted from 1970, not in Windows file time units.
BOOL VOsGetFileWriteSeconds(const char *path, long long *seconds)
{
    char sys[4096];
    if (!path || !seconds) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!VOsPosixSystemPath(path, sys, sizeof sys))
        return FALSE;
    struct stat st;
    if (stat(sys, &st) != 0)
        return VOsPosixFail(sys);
    *seconds = (long long)st.st_mtime;
    return TRUE;
}
