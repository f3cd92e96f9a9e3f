/*
 * system.cpp (posix) -- local time, user and computer names.
 */
#include "vellum/os/system.h"

#include <pwd.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vellum/os/error.h"

// Fills Windows-style structures and buffers from the POSIX clock, user database and host name.
// The time comes from a single clock reading, so the milliseconds belong to the same second as the
// other fields. The two name functions take the buffer's capacity in *size and write the needed
// size back when it is too small.
void VOsGetLocalTime(SYSTEMTIME *time)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    time->wYear = (WORD)(local.tm_year + 1900);
    time->wMonth = (WORD)(local.tm_mon + 1);
    time->wDayOfWeek = (WORD)local.tm_wday;
    time->wDay = (WORD)local.tm_mday;
    time->wHour = (WORD)local.tm_hour;
    time->wMinute = (WORD)local.tm_min;
    // A leap second can give tm_sec 60, which is held at 59.
    time->wSecond = (WORD)(local.tm_sec > 59 ? 59 : local.tm_sec);
    time->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}

// Looks up the effective user. On success *size counts the terminator: "anna" gives 5.
BOOL VOsGetUserName(char *buffer, DWORD *size)
{
    if (!buffer || !size) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char storage[4096];
    struct passwd entry, *found = NULL;
    if (getpwuid_r(geteuid(), &entry, storage, sizeof(storage), &found) != 0 || !found) {
        VOsSetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    DWORD needed = (DWORD)strlen(found->pw_name) + 1;
    if (needed > *size) {
        *size = needed;
        VOsSetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, found->pw_name, needed);
    *size = needed;
    return TRUE;
}

BOOL VOsGetComputerName(char *buffer, DWORD *size)
{
    if (!buffer || !size) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) {
        VOsSetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // gethostname need not terminate a name it had to cut.
    host[sizeof(host) - 1] = '\0';
    host[MAX_COMPUTERNAME_LENGTH] = '\0';
    DWORD length = (DWORD)strlen(host);
    // The terminator counts towards the space needed but not the length returned: "host" needs 5
    // and gives 4.
    if (length + 1 > *size) {
        *size = length + 1;
        VOsSetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    memcpy(buffer, host, length + 1);
    *size = length;
    return TRUE;
}
