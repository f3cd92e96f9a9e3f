/*
 * window.cpp (win32) -- another program's top-level window.
 */
#include "vellum/os/window.h"

// Passes window searches, focus and visibility changes straight to Win32; a NULL title matches any
// title, and SetFocus works only on windows of the calling thread's message queue.
HWND VOsFindWindow(const char *className, const char *title)
{
    return FindWindowA(className, title);
}

HWND VOsGetLastActivePopup(HWND window)
{
    return GetLastActivePopup(window);
}

HWND VOsGetTopWindow(HWND window)
{
    return GetTopWindow(window);
}

BOOL VOsSetForegroundWindow(HWND window)
{
    return SetForegroundWindow(window);
}

HWND VOsSetFocus(HWND window)
{
    return SetFocus(window);
}

BOOL VOsShowWindow(HWND window, int command)
{
    return ShowWindow(window, command);
}
