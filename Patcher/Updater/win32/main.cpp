/*
 * main.cpp (win32) -- the stand-in updater with its window of the class
 * "FCUpdateWndClass", which a pre-patch started meanwhile finds and brings
 * forward.  The window closes itself when the lifetime is over.
 */
#include "Patcher/Updater/updater.h"

#include "vellum/os/file.h"

#define UPDATER_WINDOW_CLASS "FCUpdateWndClass"
#define LIFETIME_TIMER 1

static LRESULT CALLBACK UpdaterWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_TIMER:
        if (wParam == LIFETIME_TIMER)
            DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    HANDLE event;
    BOOL first = UpdaterStart(&event);
    UpdaterRecord(GetCommandLineA(), first);
    if (!first) {
        if (event != NULL)
            VOsCloseHandle(event);
        return 2;
    }

    WNDCLASSA windowClass;
    ZeroMemory(&windowClass, sizeof windowClass);
    windowClass.lpfnWndProc = UpdaterWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(NULL, IDC_ARROW);
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    windowClass.lpszClassName = UPDATER_WINDOW_CLASS;
    int exitCode = 0;
    HWND window = NULL;
    if (RegisterClassA(&windowClass))
        window = CreateWindowA(UPDATER_WINDOW_CLASS, "FCUpdate stand-in", WS_OVERLAPPEDWINDOW,
                               CW_USEDEFAULT, CW_USEDEFAULT, 320, 120, NULL, NULL, instance, NULL);
    if (window != NULL) {
        ShowWindow(window, SW_SHOWNORMAL);
        SetTimer(window, LIFETIME_TIMER, UpdaterLifetime(), NULL);
        MSG message;
        while (GetMessageA(&message, NULL, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    } else {
        /* No display: hold the event for the lifetime all the same. */
        Sleep(UpdaterLifetime());
        exitCode = 3;
    }
    VOsCloseHandle(event);
    return exitCode;
}
