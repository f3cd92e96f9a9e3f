/*
 * debug.cpp (posix) -- debugger output on standard error (or, under test,
 * a file: testhook.h), the tracer test and the guarded breakpoint.
 */
#include "vellum/os/debug.h"

#include "vellum/os/backend/testhook.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void WriteAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t done = write(fd, text, length);
        if (done <= 0)
            return;
        text += done;
        length -= (size_t)done;
    }
}

void VOsOutputDebugString(const char *text)
{
    if (!text)
        return;
    size_t length = strlen(text);
    char path[4096];
    if (VOsTestDebugOutputFile(path, sizeof path)) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        WriteAll(fd, text, length);
        close(fd);
        return;
    }
    WriteAll(STDERR_FILENO, text, length);
    if (length == 0 || text[length - 1] != '\n')
        WriteAll(STDERR_FILENO, "\n", 1);
}

BOOL VOsIsDebuggerPresent(void)
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    char status[8192];
    ssize_t length = read(fd, status, sizeof(status) - 1);
    close(fd);
    if (length <= 0)
        return FALSE;
    status[length] = '\0';
    const char *tracer = strstr(status, "TracerPid:");
    if (!tracer)
        return FALSE;
    return atoi(tracer + strlen("TracerPid:")) != 0;
}

void VOsDebugBreakGuarded(void)
{
    /* Without a tracer the trap would end the process: raise it only for
     * a debugger that takes it. */
    if (VOsIsDebuggerPresent())
        raise(SIGTRAP);
}
