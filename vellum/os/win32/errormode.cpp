/*
 * errormode.cpp (win32) -- the process's error mode.
 */
#include "vellum/os/errormode.h"

UINT VOsSetErrorMode(UINT mode)
{
    return SetErrorMode(mode);
}
