/*
 * testhook_product.cpp -- the test facilities of testhook.h as every
 * program but the test suites has them: none.
 */
#include "vellum/os/backend/testhook.h"

BOOL VOsTestBoxAnswer(const struct VOSBOXBUTTONS *buttons, int *answer)
{
    (void)buttons;
    (void)answer;
    return FALSE;
}

void VOsTestBoxRecord(const char *text, const char *caption, UINT style, int answer)
{
    (void)text;
    (void)caption;
    (void)style;
    (void)answer;
}

BOOL VOsTestTerminateRefused(void)
{
    return FALSE;
}

BOOL VOsTestDebugOutputFile(char *path, DWORD size)
{
    (void)path;
    (void)size;
    return FALSE;
}

BOOL VOsTestLibraryMissing(const char *name)
{
    (void)name;
    return FALSE;
}
