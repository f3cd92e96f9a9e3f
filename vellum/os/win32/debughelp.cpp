/*
 * debughelp.cpp (win32) -- the thread handle the debug-help library walks;
 * the library itself is the system's dbghelp.dll.
 */
#include "vellum/os/debughelp.h"

HANDLE VOsGetCurrentThread(void)
{
    return GetCurrentThread();
}
