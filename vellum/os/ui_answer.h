/*
 * ui_answer.h -- for the backends only: the buttons of a message box style
 * and the test answer of VELLUM_MESSAGE_BOX (see ui.h), the same on both
 * faces.
 */
#ifndef VELLUM_OS_UI_ANSWER_H
#define VELLUM_OS_UI_ANSWER_H

#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "vellum/os/ui.h"

static inline BOOL VOsBoxWordIs(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y)
            return FALSE;
    }
    return *a == *b;
}

typedef struct VOSBOXBUTTONS {
    int ids[3];
    const char *names[3];
    int count;
    int defaultIndex;
} VOSBOXBUTTONS;

static inline void VOsBoxButtons(UINT style, VOSBOXBUTTONS *buttons)
{
    static const struct {
        int count;
        int ids[3];
        const char *names[3];
    } kinds[] = {
        {1, {IDOK, 0, 0}, {"OK", 0, 0}},
        {2, {IDOK, IDCANCEL, 0}, {"OK", "Cancel", 0}},
        {3, {IDABORT, IDRETRY, IDIGNORE}, {"Abort", "Retry", "Ignore"}},
        {3, {IDYES, IDNO, IDCANCEL}, {"Yes", "No", "Cancel"}},
        {2, {IDYES, IDNO, 0}, {"Yes", "No", 0}},
        {2, {IDRETRY, IDCANCEL, 0}, {"Retry", "Cancel", 0}},
    };
    UINT kind = style & MB_TYPEMASK;
    if (kind >= sizeof(kinds) / sizeof(kinds[0]))
        kind = 0;
    buttons->count = kinds[kind].count;
    for (int i = 0; i < 3; ++i) {
        buttons->ids[i] = kinds[kind].ids[i];
        buttons->names[i] = kinds[kind].names[i];
    }
    int defaultIndex = (int)((style & MB_DEFMASK) >> 8);
    buttons->defaultIndex = defaultIndex < buttons->count ? defaultIndex : 0;
}

/*
 * The answer VELLUM_MESSAGE_BOX gives for a box of these buttons: TRUE and
 * the answer (0 for "fail") when the variable is set, FALSE when it is not.
 * A word that names none of the box's buttons gives the default button.
 */
static inline BOOL VOsBoxTestAnswer(const VOSBOXBUTTONS *buttons, int *answer)
{
    const char *word = getenv("VELLUM_MESSAGE_BOX");
    if (!word || !word[0])
        return FALSE;
    if (VOsBoxWordIs(word, "fail")) {
        *answer = 0;
        return TRUE;
    }
    *answer = buttons->ids[buttons->defaultIndex];
    for (int i = 0; i < buttons->count; ++i) {
        if (VOsBoxWordIs(word, buttons->names[i]))
            *answer = buttons->ids[i];
    }
    return TRUE;
}

/* Appends an answered box to the file of VELLUM_MESSAGE_BOX_RECORD, when
 * that is set (see ui.h). */
static inline void VOsBoxRecord(const char *text, const char *caption, UINT style, int answer)
{
    const char *path = getenv("VELLUM_MESSAGE_BOX_RECORD");
    if (!path || !path[0])
        return;
    FILE *file = fopen(path, "ab");
    if (!file)
        return;
    fprintf(file, "Caption: %s\nStyle: 0x%05X\nAnswer: %d\nText:\n%s\n\f\n",
            caption ? caption : "", (unsigned)style, answer, text ? text : "");
    fclose(file);
}

#endif /* VELLUM_OS_UI_ANSWER_H */
