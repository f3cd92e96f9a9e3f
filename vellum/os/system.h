/*
 * system.h -- the local time, and the names of the user and the computer.
 */
#ifndef VELLUM_OS_SYSTEM_H
#define VELLUM_OS_SYSTEM_H

#include "vellum/os/types.h"

#ifndef _WIN32
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;        /* 1 to 12 */
    WORD wDayOfWeek;    /* 0 Sunday to 6 */
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME;
#define UNLEN 256
#define MAX_COMPUTERNAME_LENGTH 15
#endif

/* GetLocalTime. */
void VOsGetLocalTime(SYSTEMTIME *time);

/* GetUserNameA: *size is the buffer's size in, the characters written
 * with the NUL out; FALSE with 122 and the needed size when too small. */
BOOL VOsGetUserName(char *buffer, DWORD *size);

/* GetComputerNameA: *size is the buffer's size in, the characters written
 * without the NUL out; FALSE with 111 and the needed size when too small.
 * On POSIX the host name cut to 15 characters. */
BOOL VOsGetComputerName(char *buffer, DWORD *size);

#endif /* VELLUM_OS_SYSTEM_H */
