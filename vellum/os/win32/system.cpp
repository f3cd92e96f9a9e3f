/*
 * system.cpp (win32) -- local time, user and computer names.
 */
#include "vellum/os/system.h"

void VOsGetLocalTime(SYSTEMTIME *time)
{
    GetLocalTime(time);
}

BOOL VOsGetUserName(char *buffer, DWORD *size)
{
    return GetUserNameA(buffer, size);
}

BOOL VOsGetComputerName(char *buffer, DWORD *size)
{
    return GetComputerNameA(buffer, size);
}
