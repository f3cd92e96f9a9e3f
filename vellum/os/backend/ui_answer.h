/*
 * ui_answer.h -- for the backends only: the buttons of a message box style,
 * the same on both faces, and the comparison of button names.
 */
#ifndef VELLUM_OS_BACKEND_UI_ANSWER_H
#define VELLUM_OS_BACKEND_UI_ANSWER_H

#include "vellum/os/ui.h"

/* Folds ASCII letters only, whatever the locale. The loop ends at the first NUL of either word, so
   the last comparison holds only when both end together: "ok" does not match "okay". */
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

/* Only the first `count` entries are buttons; the rest hold id 0 and a null name. */
typedef struct VOSBOXBUTTONS {
    int ids[3];
    const char *names[3];
    int count;
    int defaultIndex;
} VOSBOXBUTTONS;

static inline void VOsBoxButtons(UINT style, VOSBOXBUTTONS *buttons)
{
    /* Indexed by the style's type value, MB_OK (0) to MB_RETRYCANCEL (5), so the order of the rows
       must stay. */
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
    /* MB_DEFBUTTON2 (0x100) gives index 1. MB_DEFBUTTON3 gives 2, which a two-button box lacks, so
       its first button becomes the default. */
    int defaultIndex = (int)((style & MB_DEFMASK) >> 8);
    buttons->defaultIndex = defaultIndex < buttons->count ? defaultIndex : 0;
}

#endif /* VELLUM_OS_BACKEND_UI_ANSWER_H */
