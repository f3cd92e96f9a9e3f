/*
 * error.cpp -- the thread's last-error value and FormatMessageA.
 */
#include "vellum/os/error.h"

// Forwards to the system's per-thread last-error slot, so codes set here and by Win32 calls
// replace each other.
DWORD VOsGetLastError(void)
{
    return GetLastError();
}

void VOsSetLastError(DWORD code)
{
    SetLastError(code);
}

DWORD VOsFormatMessage(DWORD flags, HMODULE module, DWORD id, DWORD language,
                       char *buffer, DWORD size)
{
    return FormatMessageA(flags, module, id, language, buffer, size, NULL);
}
