/*
 * window.h -- finding another program's top-level window and bringing it
 * to the user.
 *
 * The POSIX face has no windows: a search finds none, and the calls on a
 * window fail with ERROR_INVALID_WINDOW_HANDLE.
 */
#ifndef VELLUM_OS_WINDOW_H
#define VELLUM_OS_WINDOW_H

#include "vellum/os/types.h"

#ifndef _WIN32
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#endif

/* FindWindowA: a top-level window of the class (and title, when given). */
HWND VOsFindWindow(const char *className, const char *title);

/* GetLastActivePopup: the window's last active popup, or the window. */
HWND VOsGetLastActivePopup(HWND window);

/* GetTopWindow: the child at the top of the window's z order, or NULL. */
HWND VOsGetTopWindow(HWND window);

BOOL VOsSetForegroundWindow(HWND window);

/* SetFocus: the window that had the focus, or NULL. */
HWND VOsSetFocus(HWND window);

/* ShowWindow: whether the window was visible before. */
BOOL VOsShowWindow(HWND window, int command);

#endif /* VELLUM_OS_WINDOW_H */
