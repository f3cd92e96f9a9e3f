/*
 * testhook.cpp -- the test facilities of testhook.h, read from the
 * environment, for the test suites only (vellum_testhooks).
 *
 * VELLUM_MESSAGE_BOX answers every box: "ok", "cancel", "yes", "no" (and
 * the other button names) press that button, a name the box lacks gives
 * its default button, "fail" makes the box fail.  VELLUM_MESSAGE_BOX_RECORD
 * names a file each answered box is appended to.  VELLUM_TERMINATE_REFUSED
 * set refuses the termination of the current process.  VELLUM_DEBUG_OUTPUT
 * names a file the debugger output goes to.  VELLUM_MISSING_LIBRARIES lists
 * library names, separated by commas, that do not load (POSIX).
 */
#include "vellum/os/backend/testhook.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <strings.h>
#endif

#include "vellum/os/backend/ui_answer.h"

/* Whether a variable is set and not empty; the Windows face asks the
 * process's environment block, which a test changes with
 * SetEnvironmentVariable, as the backend always did. */
static BOOL IsSet(const char *name)
{
#ifdef _WIN32
    char value[8];
    return GetEnvironmentVariableA(name, value, sizeof value) > 0;
#else
    const char *text = getenv(name);
    return text && text[0];
#endif
}

BOOL VOsTestBoxAnswer(const struct VOSBOXBUTTONS *buttons, int *answer)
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

void VOsTestBoxRecord(const char *text, const char *caption, UINT style, int answer)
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

BOOL VOsTestTerminateRefused(void)
{
    return IsSet("VELLUM_TERMINATE_REFUSED");
}

BOOL VOsTestDebugOutputFile(char *path, DWORD size)
{
#ifdef _WIN32
    DWORD length = GetEnvironmentVariableA("VELLUM_DEBUG_OUTPUT", path, size);
    return length > 0 && length < size;
#else
    const char *text = getenv("VELLUM_DEBUG_OUTPUT");
    if (!text || !text[0] || strlen(text) >= size)
        return FALSE;
    memcpy(path, text, strlen(text) + 1);
    return TRUE;
#endif
}

BOOL VOsTestLibraryMissing(const char *name)
{
#ifdef _WIN32
    /* Under Wine, WINEDLLOVERRIDES does this. */
    (void)name;
    return FALSE;
#else
    const char *list = getenv("VELLUM_MISSING_LIBRARIES");
    if (!list)
        return FALSE;
    size_t length = strlen(name);
    for (const char *p = list; *p;) {
        size_t item = strcspn(p, ",");
        if (item == length && strncasecmp(p, name, length) == 0)
            return TRUE;
        p += item;
        if (*p == ',')
            ++p;
    }
    return FALSE;
#endif
}
