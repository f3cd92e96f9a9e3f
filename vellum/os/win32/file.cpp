/*
 * file.cpp -- the Win32 file calls, one each.
 */
#include "vellum/os/file.h"

#include <string.h>

// Provides the file calls on Windows. The plain ones hand their arguments to one Win32 call and
// leave its result and last error as they are. The stored-name lookup, the directory listing and
// the write-time query do more: they refuse null arguments with ERROR_INVALID_PARAMETER and turn
// Win32 records into plain values.
HANDLE VOsCreateFile(const char *path, DWORD access, DWORD share,
                     DWORD creation, DWORD attributes)
{
    return CreateFileA(path, access, share, NULL, creation, attributes, NULL);
}

BOOL VOsReadFile(HANDLE file, void *buffer, DWORD count, DWORD *done)
{
    // ReadFile needs somewhere to put the count when no OVERLAPPED is given, so callers may still
    // pass NULL for `done`. At the end of a file the call succeeds with a count of 0.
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
    FindClose(find);
    size_t n = strlen(data.cFileName);
    // A long name is cut without an error: a size of 5 gives "read" for "readme.txt".
    if (n >= size)
        n = size - 1;
    memcpy(name, data.cFileName, n);
    name[n] = '\0';
    return TRUE;
}

BOOL VOsListDirectory(const char *directory, VOSDIRECTORYVISIT visit, void *context)
{
    if (!directory || !visit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char pattern[MAX_PATH];
    size_t length = strlen(directory);
    // Trailing separators go, so "C:\" becomes "C:" and then "C:\*". The 3 bytes added are the
    // backslash, the star and the NUL.
    while (length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/'))
        --length;
    if (length + 3 > sizeof pattern) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memcpy(pattern, directory, length);
    memcpy(pattern + length, "\\*", 3);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find == INVALID_HANDLE_VALUE)
        /* A drive's empty root has not even "." and "..". */
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    BOOL more = TRUE;
    do {
        const char *name = data.cFileName;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            more = visit(name, context);
    } while (more && FindNextFileA(find, &data));
    // A visitor that stops the listing is no error. Otherwise FindNextFileA ended the loop, and
    // its error must be read before FindClose can change it; ERROR_NO_MORE_FILES is the normal
    // end.
    DWORD error = more ? GetLastError() : ERROR_SUCCESS;
    FindClose(find);
    if (error != ERROR_SUCCESS && error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

/* 100-nanosecond intervals from 1601 to 1970. */
#define VOS_FILETIME_1970 116444736000000000ULL

BOOL VOsGetFileWriteSeconds(const char *path, long long *seconds)
{
    if (!path || !seconds) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
        return FALSE;
    // Both halves form one count of 100-nanosecond steps. A count of 116444736010000000 is
    // 10000000 steps past 1970 and gives 1 second; earlier times come out negative.
    unsigned long long t = ((unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32)
                           | data.ftLastWriteTime.dwLowDateTime;
    *seconds = ((long long)t - (long long)VOS_FILETIME_1970) / 10000000LL;
    return TRUE;
}
