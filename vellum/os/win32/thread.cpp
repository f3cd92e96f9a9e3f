/*
 * thread.cpp (win32) -- threads of the running process.
 */
#include "vellum/os/thread.h"

// Starts a thread at once with default security and stack size; the caller must close the returned
// handle, NULL on failure.
HANDLE VOsCreateThread(LPTHREAD_START_ROUTINE routine, void *parameter, DWORD *threadId)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, routine, parameter, 0, &id);
    if (threadId != NULL)
        *threadId = id;
    return thread;
}

BOOL VOsSetThreadPriority(HANDLE thread, int priority)
{
    return SetThreadPriority(thread, priority);
}
