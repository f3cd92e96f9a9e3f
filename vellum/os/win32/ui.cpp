/*
 * ui.cpp (win32) -- the message box (MessageBoxA), or its test answer.
 */
#include "vellum/os/ui.h"

#include "vellum/os/backend/testhook.h"
#include "vellum/os/backend/ui_answer.h"

// Shows a message box, unless the test hook supplies an answer, which is then recorded and
// returned in its place; an answer of 0 also sets an error.
int VOsMessageBox(HWND owner, const char *text, const char *caption, UINT style)
{
    VOSBOXBUTTONS buttons;
    VOsBoxButtons(style, &buttons);
    int answer;
    if (VOsTestBoxAnswer(&buttons, &answer)) {
        VOsTestBoxRecord(text, caption, style, answer);
        if (answer == 0)
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return answer;
    }
    return MessageBoxA(owner, text, caption, style);
}
