/*
 * fullpath.cpp -- full path names on Windows.
 */
#include "vellum/os/fullpath.h"

DWORD VOsGetFullPathName(const char *path, DWORD size, char *buffer)
{
    return GetFullPathNameA(path, size, buffer, NULL);
}
