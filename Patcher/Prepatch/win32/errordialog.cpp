/*
 * errordialog.cpp (win32) -- the error details dialog: an apology with OK
 * and Show Details; Show Details grows the dialog to reveal the whole run
 * log in a read-only box.  This file's whole job is a window, so it speaks
 * to Win32 directly.
 */
#include "Patcher/Prepatch/prepatch.h"

#include "vellum/os/types.h"

/* Measured when the dialog opens: the full window height, and the height
 * that ends the window just above the Summary box. */
static int g_expandedHeight;
static int g_collapsedHeight;

static BOOL InitErrorDialog(HWND window, const char *text);
static void ShowDetails(HWND window, BOOL expand);

static INT_PTR CALLBACK ErrorDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return InitErrorDialog(window, (const char *)lParam);
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_SHOW_DETAILS:
            ShowDetails(window, TRUE);
            return TRUE;
        case IDC_HIDE_DETAILS:
            ShowDetails(window, FALSE);
            return TRUE;
        case IDOK:
        case IDCANCEL:
            EndDialog(window, 0);
            return TRUE;
        }
        return FALSE;
    }
    return FALSE;
}

static BOOL InitErrorDialog(HWND window, const char *text)
{
    if (text != NULL && GetDlgItem(window, IDC_LOG_TEXT) != NULL)
        SetDlgItemTextA(window, IDC_LOG_TEXT, text);
    RECT dialog, summary;
    GetWindowRect(window, &dialog);
    g_expandedHeight = dialog.bottom - dialog.top;
    GetWindowRect(GetDlgItem(window, IDC_SUMMARY), &summary);
    g_collapsedHeight = summary.top - dialog.top;
    SetClassLongPtrA(window, GCLP_HICON,
                     (LONG_PTR)LoadIconA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDI_PREPATCH)));
    ShowDetails(window, FALSE);
    return FALSE; /* the focus is placed */
}

static void ShowDetails(HWND window, BOOL expand)
{
    HWND show = GetDlgItem(window, IDC_SHOW_DETAILS);
    HWND hide = GetDlgItem(window, IDC_HIDE_DETAILS);
    if (show == NULL || hide == NULL)
        return;
    RECT rect;
    GetWindowRect(window, &rect);
    HWND off = expand ? show : hide;
    HWND on = expand ? hide : show;
    EnableWindow(off, FALSE);
    ShowWindow(off, SW_HIDE);
    EnableWindow(on, TRUE);
    ShowWindow(on, SW_SHOW);
    MoveWindow(window, rect.left, rect.top, rect.right - rect.left,
               expand ? g_expandedHeight : g_collapsedHeight, TRUE);

    HWND focus = expand ? GetDlgItem(window, IDC_LOG_TEXT) : NULL;
    if (focus == NULL)
        focus = GetDlgItem(window, IDOK);
    if (focus == NULL)
        focus = GetDlgItem(window, IDCANCEL);
    if (focus != NULL)
        SetFocus(focus);
}

void ShowErrorDialog(int resourceId)
{
    char *text = LogCopyText();
    DialogBoxParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(resourceId), NULL, ErrorDialogProc,
                    (LPARAM)text);
    LogFreeText(text);
}
