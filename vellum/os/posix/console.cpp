/*
 * console.cpp -- the standard streams on POSIX (console.h).
 */
#include "vellum/os/console.h"

#include <unistd.h>

BOOL VOsStandardStreamIsTerminal(int stream)
{
    if (stream < VOS_STANDARD_INPUT || stream > VOS_STANDARD_ERROR)
        return FALSE;
    return isatty(stream) != 0;
}

BOOL VOsSetStandardOutputBinary(void)
{
    return TRUE;
}
