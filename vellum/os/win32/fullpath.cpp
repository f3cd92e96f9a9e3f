/*
 * fullpath.cpp -- full path names on Windows.
 */
#include "vellum/os/fullpath.h"

DWORD VOsGetFullPathName(const char *path, DWORD size, char *buffer)
{
    return GetFullPathNameA(path, size, buffer, NULL);
}

static BOOL IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

BOOL VOsIsAbsolutePath(const char *path)
{
    if (path == NULL)
        return FALSE;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':'
        && IsSeparator(path[2]))
        return TRUE;
    /* A UNC path needs its server: "\\" alone is no place. */
    return IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != '\0' && !IsSeparator(path[2]);
}
