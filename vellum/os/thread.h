/*
 * thread.h -- threads of the running process: starting one and setting its
 * priority.  A thread handle is waited for with VOsWaitForSingleObject
 * (spawn.h), which returns WAIT_OBJECT_0 once the thread has ended, and is
 * closed with VOsCloseHandle; closing it does not stop the thread.
 */
#ifndef VELLUM_OS_THREAD_H
#define VELLUM_OS_THREAD_H

#include "vellum/os/types.h"

#ifndef _WIN32
#ifndef WINAPI
#define WINAPI
#endif
typedef DWORD (*LPTHREAD_START_ROUTINE)(void *parameter);
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#endif

/*
 * CreateThread with no security attributes, the default stack size and no
 * creation flags: runs routine(parameter) on a new thread.  Returns the
 * thread's handle (and its id behind threadId when given), or NULL with
 * the reason as the last error.
 */
HANDLE VOsCreateThread(LPTHREAD_START_ROUTINE routine, void *parameter, DWORD *threadId);

/*
 * SetThreadPriority.  The POSIX backend records the priority and succeeds:
 * an unprivileged process cannot raise a thread above its peers there, and
 * nothing in the library depends on the scheduler honouring it.
 */
BOOL VOsSetThreadPriority(HANDLE thread, int priority);

#endif /* VELLUM_OS_THREAD_H */
