/*
 * dialogprobe.h -- what the drivers of the pre-patch's error details dialog
 * share: starting a program, waiting for a condition, finding the dialog
 * of a process, the focus of another thread, the text of a control of another process and
 * keys posted to a control.  Header-only; the drivers are small programs
 * of one source file each.
 */
#ifndef TESTS_GUI_DIALOGPROBE_H
#define TESTS_GUI_DIALOGPROBE_H

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

/* Polls condition every 5 ms until it holds or ms have passed. */
template <typename F> static bool WaitFor(F condition, DWORD ms)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > ms)
            return false;
        Sleep(5);
    }
    return true;
}

/* The keyboard focus of the thread that owns window: GetFocus in the
 * driver sees only its own thread's. */
static HWND Focus(HWND window)
{
    GUITHREADINFO info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(window, NULL), &info);
    return info.hwndFocus;
}

/* An edit control's text: across processes only WM_GETTEXT gives it
 * (GetWindowTextA returns "" for another process's edit). */
static std::string EditText(HWND edit)
{
    static char buffer[65536];
    DWORD_PTR length = 0;
    buffer[0] = '\0';
    SendMessageTimeoutA(edit, WM_GETTEXT, sizeof buffer, (LPARAM)buffer, SMTO_ABORTIFHUNG, 2000, &length);
    return std::string(buffer, length);
}

static void PostKey(HWND target, UINT key, UINT scan)
{
    PostMessageA(target, WM_KEYDOWN, key, 1 | (scan << 16));
    PostMessageA(target, WM_KEYUP, key, 1 | (scan << 16) | (1u << 30) | (1u << 31));
}

/* Starts program in this directory with this environment, its path
 * quoted as its whole command line. */
static bool StartProgram(const char *program, PROCESS_INFORMATION *process)
{
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    char commandLine[MAX_PATH + 3];
    int length = snprintf(commandLine, sizeof commandLine, "\"%s\"", program);
    if (length < 0 || length >= (int)sizeof commandLine)
        return false;
    return CreateProcessA(program, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process) != FALSE;
}

struct DialogSearch {
    const char *caption;
    DWORD processId;
    HWND found;
};

static BOOL CALLBACK MatchDialog(HWND window, LPARAM param)
{
    DialogSearch *search = (DialogSearch *)param;
    char className[16], caption[128];
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId || !IsWindowVisible(window))
        return TRUE;
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, caption, sizeof caption);
    if (strcmp(className, "#32770") == 0 && strcmp(caption, search->caption) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

/* The visible dialog of that caption owned by that process, or NULL.  Wait
 * for visible, not only found: before WM_INITDIALOG the window has its
 * template size. */
static HWND FindShownDialog(const char *caption, DWORD processId)
{
    DialogSearch search = {caption, processId, NULL};
    EnumWindows(MatchDialog, (LPARAM)&search);
    return search.found;
}

#endif /* TESTS_GUI_DIALOGPROBE_H */
