/*
 * ui.cpp (posix) -- the message box as text on standard error, answered on
 * the terminal, by VELLUM_MESSAGE_BOX, or by its default button.
 */
#include "vellum/os/ui.h"

#include <ctype.h>
#include <stdio.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/backend/testhook.h"
#include "vellum/os/backend/ui_answer.h"

int VOsMessageBox(HWND owner, const char *text, const char *caption, UINT style)
{
    VOSBOXBUTTONS buttons;
    VOsBoxButtons(style, &buttons);
    int answer = buttons.ids[buttons.defaultIndex];

    fprintf(stderr, "==== %s ====\n%s\n[", caption ? caption : "", text ? text : "");
    for (int i = 0; i < buttons.count; ++i)
        fprintf(stderr, "%s%s%s", i ? " / " : "", buttons.names[i],
                i == buttons.defaultIndex ? " (default)" : "");
    fprintf(stderr, "]\n");

    int testAnswer;
    if (VOsTestBoxAnswer(&buttons, &testAnswer)) {
        VOsTestBoxRecord(text, caption, style, testAnswer);
        if (testAnswer == 0) {
            VOsSetLastError(ERROR_INVALID_WINDOW_HANDLE);
            fprintf(stderr, "-> the box failed\n");
            return 0;
        }
        answer = testAnswer;
    } else if (isatty(STDIN_FILENO)) {
        fprintf(stderr, "Answer with the first letter, Enter for the default: ");
        fflush(stderr);
        char line[64];
        if (fgets(line, sizeof(line), stdin)) {
            for (int i = 0; i < buttons.count; ++i) {
                if (toupper((unsigned char)line[0]) == buttons.names[i][0])
                    answer = buttons.ids[i];
            }
        }
    }
    for (int i = 0; i < buttons.count; ++i) {
        if (buttons.ids[i] == answer)
            fprintf(stderr, "-> %s\n", buttons.names[i]);
    }
    return answer;
}
