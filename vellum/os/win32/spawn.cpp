/*
 * spawn.cpp (win32) -- starting a program and waiting for it.
 */
#include "vellum/os/spawn.h"

// Starts a program with otherwise zeroed startup settings and no inherited handles; on success the
// caller owns both handles in info and can wait on the process one below.
BOOL VOsCreateProcess(const char *application, char *commandLine, DWORD creationFlags,
                      const char *directory, PROCESS_INFORMATION *info)
{
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    return CreateProcessA(application, commandLine, NULL, NULL, FALSE, creationFlags, NULL,
                          directory, &startup, info);
}

DWORD VOsWaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForSingleObject(handle, milliseconds);
}
