/*
 * errormode.cpp (posix) -- the error mode is only kept: the system shows
 * no boxes of its own here.
 */
#include "vellum/os/errormode.h"

static UINT g_errorMode;

UINT VOsSetErrorMode(UINT mode)
{
    UINT previous = g_errorMode;
    g_errorMode = mode;
    return previous;
}
