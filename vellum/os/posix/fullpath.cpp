/*
 * fullpath.cpp -- full path names on POSIX, in the library's backslash
 * form: a relative name is joined to the working directory, then "." and
 * ".." and repeated separators are resolved by the text alone, as Windows
 * does (links are not followed).
 */
#include "vellum/os/fullpath.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vellum/os/error.h"

DWORD VOsGetFullPathName(const char *path, DWORD size, char *buffer)
{
    if (path == NULL || path[0] == 0) {
        VOsSetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    char joined[2 * 4096 + 2];
    size_t length = 0;
    if (path[0] != '\\' && path[0] != '/') {
        if (getcwd(joined, 4096) == NULL) {
            VOsSetLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        length = strlen(joined);
        joined[length++] = '\\';
    }
    size_t pathLength = strlen(path);
    if (pathLength > 4096) {
        VOsSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    memcpy(joined + length, path, pathLength + 1);
    for (char *p = joined; *p != 0; p++)
        if (*p == '/')
            *p = '\\';

    /* Rebuild component by component; out always starts with the root. */
    char out[sizeof(joined)];
    size_t outLength = 0;
    out[outLength++] = '\\';
    const char *p = joined;
    while (*p != 0) {
        while (*p == '\\')
            p++;
        const char *start = p;
        while (*p != 0 && *p != '\\')
            p++;
        size_t part = (size_t)(p - start);
        if (part == 0 || (part == 1 && start[0] == '.'))
            continue;
        if (part == 2 && start[0] == '.' && start[1] == '.') {
            if (outLength > 1) {
                outLength--; /* the separator behind the last component */
                while (outLength > 1 && out[outLength - 1] != '\\')
                    outLength--;
            }
            continue;
        }
        memcpy(out + outLength, start, part);
        outLength += part;
        out[outLength++] = '\\';
    }
    /* A trailing separator stays only when the name had one. */
    size_t nameLength = strlen(joined);
    if (outLength > 1 && !(nameLength > 0 && joined[nameLength - 1] == '\\'))
        outLength--;
    out[outLength] = 0;

    if (outLength + 1 > size)
        return (DWORD)(outLength + 1);
    memcpy(buffer, out, outLength + 1);
    return (DWORD)outLength;
}

BOOL VOsIsAbsolutePath(const char *path)
{
    return path != NULL && (path[0] == '\\' || path[0] == '/');
}
