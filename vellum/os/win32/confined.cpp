/*
 * confined.cpp -- confined writes on Windows (confined.h).  Each directory
 * of the walk is opened as itself (a reparse point is not followed but
 * seen, and refused) and held open without delete sharing until the write
 * is done, so none of them can be renamed or replaced by a link between
 * the check and the rename.
 */
#include "vellum/os/confined.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Writes a file below a root directory through a temporary file that is renamed to the target's
// name at the end. VOsConfinedCreate walks the name, holds the directories on the way and creates
// the temporary file beside the target; VOsConfinedWrite and VOsConfinedWriteAt fill it. Then
// VOsConfinedCommit renames it over the target or VOsConfinedAbandon deletes it, and both release
// the directories. VOsConfinedSweep uses the same walk to delete temporary files whose process has
// ended. This counter keeps the temporary names of one process apart.
static volatile LONG s_temporaryNumber;

static void ReleaseHeld(VOSCONFINEDFILE *file)
{
    // Closes the deepest directory first and leaves heldCount at 0, so a second call does nothing.
    while (file->heldCount > 0)
        CloseHandle(file->held[--file->heldCount]);
}

/* Opens `path` as a directory that is not a reparse point and holds it. */
static BOOL HoldDirectory(VOSCONFINEDFILE *file, const char *path)
{
    if (file->heldCount >= VOS_CONFINED_DEPTH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // CreateFileA opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The attributes are then
    // read from this handle, not from the path, so the checks apply to the very object that is
    // held.
    HANDLE h = CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        SetLastError(e);
        return FALSE;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        CloseHandle(h);
        SetLastError(VOS_ERROR_LINK_IN_PATH);
        return FALSE;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    file->held[file->heldCount++] = h;
    return TRUE;
}

static BOOL Append(char *path, const char *part, size_t n)
{
    size_t length = strlen(path);
    // Room is counted for a separator and the NUL even when no separator is needed. With MAX_PATH
    // at 260, a path of 200 characters takes a part of at most 58: 200 + 1 + 58 + 1.
    if (length + 1 + n + 1 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/')
        path[length++] = '\\';
    memcpy(path + length, part, n);
    path[length + n] = 0;
    return TRUE;
}

/* Walks `name` below `root`, holding every directory; the last component
 * goes to file->target when `leaf` is set. */
static BOOL Walk(VOSCONFINEDFILE *file, const char *root, const char *name, BOOL leaf)
{
    if (strlen(root) >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    strcpy(file->directoryPath, root[0] ? root : ".");
    /* The root is followed: it is the caller's own choice. */
    DWORD attributes = GetFileAttributesA(file->directoryPath);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    const char *p = name ? name : "";
    while (*p) {
        const char *start = p;
        while (*p && *p != '\\' && *p != '/')
            ++p;
        size_t n = (size_t)(p - start);
        BOOL last = *p == 0;
        if (*p)
            ++p;
        // Without "." and ".." the walk can only go down, and a colon could name a drive or an
        // alternate stream. An empty component is refused too: "a//b" fails at its second
        // component, after "a" was created and held.
        if (n == 0 || (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.') ||
            memchr(start, ':', n) != NULL) {
            SetLastError(ERROR_INVALID_NAME);
            return FALSE;
        }
        // For "a/b/c.txt" with `leaf` set, "a" and "b" become held directories and "c.txt" the
        // target. Without it every component is a directory.
        if (last && leaf) {
            if (n >= sizeof file->target) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return FALSE;
            }
            memcpy(file->target, start, n);
            file->target[n] = 0;
            return TRUE;
        }
        char next[MAX_PATH];
        strcpy(next, file->directoryPath);
        if (!Append(next, start, n))
            return FALSE;
        // Whatever already has this name passes here, even a file or a link; HoldDirectory then
        // refuses what is not a real directory.
        if (!CreateDirectoryA(next, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)
            return FALSE;
        if (!HoldDirectory(file, next))
            return FALSE;
        strcpy(file->directoryPath, next);
    }
    return TRUE;
}

static BOOL Joined(const VOSCONFINEDFILE *file, const char *leaf, char *out)
{
    strcpy(out, file->directoryPath);
    return Append(out, leaf, strlen(leaf));
}

BOOL VOsConfinedCreate(const char *root, const char *name, VOSCONFINEDFILE *out)
{
    if (root == NULL || name == NULL || out == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memset(out, 0, sizeof *out);
    out->directory = -1;
    // Set before anything can fail, so that VOsConfinedAbandon after a failed walk finds no file
    // to close.
    out->file = (intptr_t)INVALID_HANDLE_VALUE;
    if (!Walk(out, root, name, TRUE)) {
        DWORD e = GetLastError();
        ReleaseHeld(out);
        SetLastError(e);
        return FALSE;
    }
    char target[MAX_PATH];
    if (!Joined(out, out->target, target)) {
        ReleaseHeld(out);
        return FALSE;
    }
    // A directory cannot be replaced by the rename, so it is refused before any data is written. A
    // name such as "a/" leaves the target empty; the joined path is then the directory itself and
    // ends here too.
    DWORD attributes = GetFileAttributesA(target);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ReleaseHeld(out);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The name, for instance ".vla1234-7.tmp", has the form OwnerEnded parses. CREATE_NEW fails
    // when the name is taken, perhaps by a leftover of an earlier process with the same id, and
    // the next number is tried; other errors end the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        LONG number = InterlockedIncrement(&s_temporaryNumber);
        snprintf(out->temporary, sizeof out->temporary, ".vla%lu-%ld.tmp", (unsigned long)GetCurrentProcessId(),
                 (long)number);
        char path[MAX_PATH];
        if (!Joined(out, out->temporary, path)) {
            ReleaseHeld(out);
            return FALSE;
        }
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            out->file = (intptr_t)h;
            return TRUE;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            DWORD e = GetLastError();
            ReleaseHeld(out);
            SetLastError(e);
            return FALSE;
        }
    }
    ReleaseHeld(out);
    SetLastError(ERROR_FILE_EXISTS);
    return FALSE;
}

BOOL VOsConfinedWrite(VOSCONFINEDFILE *file, const void *data, DWORD count)
{
    DWORD done = 0;
    if (!WriteFile((HANDLE)file->file, data, count, &done, NULL))
        return FALSE;
    // A short write is a failure here, although WriteFile itself succeeded.
    if (done != count) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return TRUE;
}

BOOL VOsConfinedWriteAt(VOSCONFINEDFILE *file, unsigned long long position, const void *data, DWORD count)
{
    HANDLE h = (HANDLE)file->file;
    LARGE_INTEGER at, end, zero;
    zero.QuadPart = 0;
    at.QuadPart = (LONGLONG)position;
    // A move by zero reads the current position, which is restored after the write, even a failed
    // one. After 1000 bytes in sequence, 4 bytes written at position 16 leave the next
    // VOsConfinedWrite at 1000.
    if (!SetFilePointerEx(h, zero, &end, FILE_CURRENT) || !SetFilePointerEx(h, at, NULL, FILE_BEGIN))
        return FALSE;
    BOOL ok = VOsConfinedWrite(file, data, count);
    DWORD e = GetLastError();
    if (!SetFilePointerEx(h, end, NULL, FILE_BEGIN))
        return FALSE;
    SetLastError(e);
    return ok;
}

BOOL VOsConfinedCommit(VOSCONFINEDFILE *file)
{
    HANDLE h = (HANDLE)file->file;
    // Marked closed first, so a later VOsConfinedAbandon neither closes the handle again nor
    // deletes anything.
    file->file = (intptr_t)INVALID_HANDLE_VALUE;
    // The data is flushed before the target's name can refer to it. The file was opened without
    // sharing, so it must also be closed before the move. `e` keeps the first error through the
    // later calls.
    BOOL ok = FlushFileBuffers(h);
    DWORD e = GetLastError();
    if (!CloseHandle(h) && ok) {
        ok = FALSE;
        e = GetLastError();
    }
    char temporary[MAX_PATH], target[MAX_PATH];
    Joined(file, file->temporary, temporary);
    Joined(file, file->target, target);
    if (ok && !MoveFileExA(temporary, target, MOVEFILE_REPLACE_EXISTING)) {
        ok = FALSE;
        e = GetLastError();
    }
    if (!ok)
        DeleteFileA(temporary);
    // The directories stay held until here because the rename and the delete both go by path.
    ReleaseHeld(file);
    SetLastError(ok ? ERROR_SUCCESS : e);
    return ok;
}

void VOsConfinedAbandon(VOSCONFINEDFILE *file)
{
    // A record filled with zeros counts as having no open file, as does one already closed.
    if ((HANDLE)file->file != INVALID_HANDLE_VALUE && file->file != 0) {
        CloseHandle((HANDLE)file->file);
        char temporary[MAX_PATH];
        if (Joined(file, file->temporary, temporary))
            DeleteFileA(temporary);
    }
    file->file = (intptr_t)INVALID_HANDLE_VALUE;
    ReleaseHeld(file);
}

// Splits ".vla1234-7.tmp" into process id 1234, a number and the tail ".tmp"; ".vla-7.tmp" has no
// process id and is refused. Where it is unclear that the process is gone, the answer is FALSE and
// the file stays.
static BOOL OwnerEnded(const char *entry)
{
    if (strncmp(entry, ".vla", 4) != 0)
        return FALSE;
    char *end = NULL;
    unsigned long pid = strtoul(entry + 4, &end, 10);
    if (end == entry + 4 || *end != '-' || pid == 0)
        return FALSE;
    char *tail = NULL;
    strtoul(end + 1, &tail, 10);
    if (tail == end + 1 || strcmp(tail, ".tmp") != 0)
        return FALSE;
    // This process may still be writing its own temporary files.
    if (pid == GetCurrentProcessId())
        return FALSE;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    if (process == NULL)
        return GetLastError() == ERROR_INVALID_PARAMETER; /* no such process */
    // A timeout of 0 asks without waiting: a process handle is signalled once the process has
    // ended.
    BOOL ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

void VOsConfinedSweep(const char *root, const char *name)
{
    VOSCONFINEDFILE walk;
    memset(&walk, 0, sizeof walk);
    if (Walk(&walk, root, name, FALSE)) {
        char pattern[MAX_PATH];
        if (Joined(&walk, ".vla*.tmp", pattern)) {
            WIN32_FIND_DATAA found;
            HANDLE find = FindFirstFileA(pattern, &found);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    char path[MAX_PATH];
                    // The pattern only narrows the search; OwnerEnded decides. A file that cannot
                    // be deleted is passed over.
                    if (OwnerEnded(found.cFileName) && Joined(&walk, found.cFileName, path))
                        DeleteFileA(path);
                } while (FindNextFileA(find, &found));
                FindClose(find);
            }
        }
    }
    // Needed after a failed walk too, which may have held some directories already.
    ReleaseHeld(&walk);
}
