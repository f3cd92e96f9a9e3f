/*
 * console.cpp -- the standard streams on Windows (console.h), through the
 * C run-time's descriptors.
 */
#include "vellum/os/console.h"

#include <fcntl.h>
#include <io.h>

BOOL VOsStandardStreamIsTerminal(int stream)
{
    if (stream < VOS_STANDARD_INPUT || stream > VOS_STANDARD_ERROR)
        return FALSE;
    return _isatty(stream) != 0;
}

BOOL VOsSetStandardOutputBinary(void)
{
    return _setmode(VOS_STANDARD_OUTPUT, _O_BINARY) != -1;
}
