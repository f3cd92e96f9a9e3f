/*
 * confined.cpp -- confined writes on POSIX (confined.h): every component
 * opened with openat and O_NOFOLLOW, the temporary made with O_EXCL, the
 * rename done with renameat inside the one directory descriptor, so no
 * link swapped in between the checks can redirect the write.
 */
#include "vellum/os/confined.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/posix/internal.h"

// Writes a file below a root directory by filling a temporary beside the target and renaming it
// over the target, so readers see the old content or the complete new one. VOsConfinedCreate walks
// to the directory and keeps its descriptor, the open temporary and both names in the caller's
// VOSCONFINEDFILE. Writes then go to that temporary until VOsConfinedCommit or VOsConfinedAbandon
// ends the sequence and closes both descriptors. VOsConfinedSweep takes the same walk to delete
// temporaries whose process has ended.
static volatile unsigned s_temporaryNumber;

// ELOOP gets a code of its own, so callers can tell a link in the path from other failures.
static BOOL Fail(int e, const char *path)
{
    VOsSetLastError(e == ELOOP ? VOS_ERROR_LINK_IN_PATH : VOsPosixErrorFromErrno(e, path));
    return FALSE;
}

/* The next component of `*cursor` into `part`; FALSE at the end. */
static BOOL NextComponent(const char **cursor, char *part, size_t size, BOOL *last, BOOL *bad)
{
    // The end is reported through *last, not the result. "a\b" gives "a", then "b" with *last set;
    // "a/" gives "a", then an empty component, which is bad. Refusing ".." keeps the walk from
    // climbing above the root.
    const char *p = *cursor;
    const char *start = p;
    while (*p && *p != '\\' && *p != '/')
        ++p;
    size_t n = (size_t)(p - start);
    *bad = n == 0 || n >= size || (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
    if (!*bad) {
        memcpy(part, start, n);
        part[n] = 0;
    }
    *last = *p == 0;
    *cursor = *p ? p + 1 : p;
    return TRUE;
}

/* Opens the directory `root` and walks `name` below it; the descriptor of
 * the last directory, with the last component in `leaf` (when given), or
 * -1.  Without a leaf, every component is a directory. */
static int WalkDirectories(const char *root, const char *name, char *leaf, size_t leafSize)
{
    char system[4096];
    if (!VOsPosixSystemPath(root, system, sizeof system))
        return -1;
    // Links in the root itself are followed; O_NOFOLLOW applies only to the components below it.
    int dir = open(system[0] ? system : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        Fail(errno, system);
        return -1;
    }
    if (name == NULL || name[0] == 0)
        return dir;
    const char *cursor = name;
    for (int depth = 0;; ++depth) {
        char part[256];
        BOOL last = FALSE, bad = FALSE;
        NextComponent(&cursor, part, sizeof part, &last, &bad);
        // depth counts from 0 and includes the leaf, so a name may have at most VOS_CONFINED_DEPTH
        // components.
        if (bad || depth >= VOS_CONFINED_DEPTH) {
            close(dir);
            VOsSetLastError(bad ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE);
            return -1;
        }
        if (last && leaf != NULL) {
            if (strlen(part) >= leafSize) {
                close(dir);
                VOsSetLastError(ERROR_FILENAME_EXCED_RANGE);
                return -1;
            }
            strcpy(leaf, part);
            return dir;
        }
        // EEXIST does not prove that a directory stands there; the openat below decides that.
        if (mkdirat(dir, part, 0777) != 0 && errno != EEXIST) {
            int e = errno;
            close(dir);
            Fail(e, NULL);
            return -1;
        }
        int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because fstatat and close may overwrite errno.
        int e = errno;
        if (next < 0) {
            /* A link gives ELOOP or ENOTDIR by the system: told apart from
             * a file in the way by what stands there. */
            struct stat st;
            if (fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                e = ELOOP;
            close(dir);
            Fail(e, NULL);
            return -1;
        }
        close(dir);
        dir = next;
        if (last)
            return dir;
    }
}

// For ".vla1234-7.tmp" the pid is 1234 and the tail ".tmp". Signal 0 only tests for existence, and
// only ESRCH counts as ended: EPERM means a live process of another user. A pid of 0 or less is
// refused because kill would address process groups.
static BOOL OwnerEnded(const char *entry)
{
    /* ".vla<pid>-<n>.tmp" */
    if (strncmp(entry, ".vla", 4) != 0)
        return FALSE;
    char *end = NULL;
    long pid = strtol(entry + 4, &end, 10);
    if (end == entry + 4 || *end != '-' || pid <= 0)
        return FALSE;
    char *tail = NULL;
    strtoul(end + 1, &tail, 10);
    if (tail == end + 1 || strcmp(tail, ".tmp") != 0)
        return FALSE;
    return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

static void SweepDescriptor(int dir)
{
    // closedir also closes the descriptor given to fdopendir, so the listing gets a copy and `dir`
    // stays open for unlinkat and the caller.
    int copy = dup(dir);
    if (copy < 0)
        return;
    DIR *listing = fdopendir(copy);
    if (listing == NULL) {
        close(copy);
        return;
    }
    struct dirent *e;
    while ((e = readdir(listing)) != NULL)
        if (OwnerEnded(e->d_name))
            unlinkat(dir, e->d_name, 0);
    closedir(listing);
}

BOOL VOsConfinedCreate(const char *root, const char *name, VOSCONFINEDFILE *out)
{
    if (root == NULL || name == NULL || out == NULL) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memset(out, 0, sizeof *out);
    out->directory = -1;
    out->file = -1;
    int dir = WalkDirectories(root, name, out->target, sizeof out->target);
    if (dir < 0)
        return FALSE;
    /* A directory in the target's place is never replaced. */
    struct stat st;
    // Refused before any data is written. A missing target makes fstatat fail and passes.
    if (fstatat(dir, out->target, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        close(dir);
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // An earlier process with the same pid may have left this name behind, so EEXIST moves on to
    // the next number; other errors end the attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned number = __atomic_add_fetch(&s_temporaryNumber, 1, __ATOMIC_RELAXED);
        snprintf(out->temporary, sizeof out->temporary, ".vla%ld-%u.tmp", (long)getpid(), number);
        int fd = openat(dir, out->temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out->directory = dir;
            out->file = fd;
            return TRUE;
        }
        if (errno != EEXIST) {
            int e = errno;
            close(dir);
            return Fail(e, NULL);
        }
    }
    close(dir);
    VOsSetLastError(ERROR_FILE_EXISTS);
    return FALSE;
}

// A write may be short: if 4 of 10 bytes are taken, the loop goes on with the other 6. A result of
// 0 is reported as a full disk rather than retried forever. After a failure the temporary is still
// open and must be abandoned.
BOOL VOsConfinedWrite(VOSCONFINEDFILE *file, const void *data, DWORD count)
{
    const char *p = (const char *)data;
    while (count > 0) {
        ssize_t n = write((int)file->file, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(n < 0 ? errno : ENOSPC, NULL);
        p += n;
        count -= (DWORD)n;
    }
    return TRUE;
}

// pwrite leaves the file position alone, so a later VOsConfinedWrite continues where the previous
// one stopped.
BOOL VOsConfinedWriteAt(VOSCONFINEDFILE *file, unsigned long long position, const void *data, DWORD count)
{
    const char *p = (const char *)data;
    while (count > 0) {
        ssize_t n = pwrite((int)file->file, p, count, (off_t)position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(n < 0 ? errno : ENOSPC, NULL);
        p += n;
        position += (unsigned long long)n;
        count -= (DWORD)n;
    }
    return TRUE;
}

// Setting both to -1 makes a second release, or an abandon after a commit, do nothing.
static void Release(VOSCONFINEDFILE *file)
{
    if (file->file >= 0)
        close((int)file->file);
    if (file->directory >= 0)
        close((int)file->directory);
    file->file = -1;
    file->directory = -1;
}

BOOL VOsConfinedCommit(VOSCONFINEDFILE *file)
{
    int fd = (int)file->file;
    // Cleared first so that Release does not close the descriptor a second time.
    file->file = -1;
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    BOOL ok = fsync(fd) == 0;
    int e = errno;
    // A close error counts only if fsync succeeded, so the first failure is the one reported.
    if (close(fd) != 0 && ok) {
        ok = FALSE;
        e = errno;
    }
    if (ok && renameat((int)file->directory, file->temporary, (int)file->directory, file->target) != 0) {
        ok = FALSE;
        e = errno;
    }
    if (!ok)
        unlinkat((int)file->directory, file->temporary, 0);
    Release(file);
    return ok ? TRUE : Fail(e, NULL);
}

void VOsConfinedAbandon(VOSCONFINEDFILE *file)
{
    // The unlink needs the directory descriptor, so it comes before Release.
    if (file->directory >= 0 && file->temporary[0])
        unlinkat((int)file->directory, file->temporary, 0);
    Release(file);
}

void VOsConfinedSweep(const char *root, const char *name)
{
    // Without a leaf the whole name is a directory path; only that directory is swept, not those
    // below it.
    int dir = WalkDirectories(root, name, NULL, 0);
    if (dir < 0)
        return;
    SweepDescriptor(dir);
    close(dir);
}
