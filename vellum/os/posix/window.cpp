/*
 * window.cpp (posix) -- there are no windows on this face: the search
 * finds none and calls on a window fail.
 */
#include "vellum/os/window.h"

#include "vellum/os/error.h"

HWND VOsFindWindow(const char *className, const char *title)
{
    VOsSetLastError(ERROR_SUCCESS);
    return NULL;
}

HWND VOsGetLastActivePopup(HWND window)
{
    VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return NULL;
}

HWND VOsGetTopWindow(HWND window)
{
    VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return NULL;
}

BOOL VOsSetForegroundWindow(HWND window)
{
    VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}

HWND VOsSetFocus(HWND window)
{
    VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return NULL;
}

BOOL VOsShowWindow(HWND window, int command)
{
    VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
}
