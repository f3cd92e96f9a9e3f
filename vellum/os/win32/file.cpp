/*
 * file.cpp -- the Win32 file calls, one each.
 */
#include "vellum/os/file.h"

#include <string.h>

// Passes each request to its ANSI Win32 call and hands the result back, with the last error left
// as the system set it. Reads and writes add an optional byte count, and the stored-name lookup
// adds argument checks and copying.
HANDLE VOsCreateFile(const char *path, DWORD access, DWORD share,
                     DWORD creation, DWORD attributes)
{
    return CreateFileA(path, access, share, NULL, creation, attributes, NULL);
}

BOOL VOsReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done)
{
    // Without an OVERLAPPED, ReadFile needs somewhere to put the count, so a local takes it and
    // `done` may be NULL.
    DWORD n = 0;
    BOOL ok = ReadFile(file, buffer, count, &n, NULL);
    if (done)
        *done = n;
    return ok;
}

BOOL VOsWriteFile(HANDLE file, const void *buffer, DWORD count, DWORD *done)
{
    DWORD n = 0;
    BOOL ok = WriteFile(file, buffer, count, &n, NULL);
    if (done)
        *done = n;
    return ok;
}

DWORD VOsSetFilePointer(HANDLE file, LONG distance, LONG *distanceHigh,
                        DWORD method)
{
    return SetFilePointer(file, distance, distanceHigh, method);
}

DWORD VOsGetFileSize(HANDLE file, DWORD *high)
{
    return GetFileSize(file, high);
}

BOOL VOsFlushFile(HANDLE file)
{
    return FlushFileBuffers(file);
}

BOOL VOsCloseHandle(HANDLE handle)
{
    return CloseHandle(handle);
}

BOOL VOsDeleteFile(const char *path)
{
    return DeleteFileA(path);
}

BOOL VOsMoveFileReplace(const char *from, const char *to)
{
    // No copying is allowed by the flags, so a move to another volume fails.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING);
}

BOOL VOsCreateDirectory(const char *path)
{
    return CreateDirectoryA(path, NULL);
}

DWORD VOsGetFileAttributes(const char *path)
{
    return GetFileAttributesA(path);
}

BOOL VOsGetStoredFileName(const char *path, char *name, DWORD size)
{
    if (!path || !name || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path, &data);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    // The search handle is closed at once because `data` already holds the entry.
    FindClose(find);
    size_t n = strlen(data.cFileName);
    // A name too long is cut and still returns TRUE: with size 4, "Report" becomes "Rep".
    if (n >= size)
        n = size - 1;
    memcpy(name, data.cFileName, n);
    name[n] = '\0';
    return TRUE;
}
