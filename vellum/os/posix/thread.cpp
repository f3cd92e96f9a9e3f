/*
 * thread.cpp (posix) -- threads of the running process as detached
 * pthreads, and the timed wait on a condition that the event and thread
 * waits share.
 *
 * A thread's record is shared by its handle and the running thread and
 * freed by whichever lets go last, so a handle may be closed while the
 * thread runs on (as a worker abandoned at shutdown is).
 */
#include "vellum/os/thread.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "vellum/os/error.h"
#include "vellum/os/posix/internal.h"

typedef struct OSOWNTHREAD {
    VOSHANDLE base;
    pthread_mutex_t lock;   /* guards ended and holders */
    pthread_cond_t changed;
    BOOL ended;
    int holders;            /* the handle and the running thread */
    int priority;
    LPTHREAD_START_ROUTINE routine;
    void *parameter;
} OSOWNTHREAD;

void VOsPosixCondInit(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

DWORD VOsPosixWaitFlag(pthread_cond_t *cond, pthread_mutex_t *mutex, const volatile BOOL *flag,
                       DWORD milliseconds)
{
    if (milliseconds == INFINITE) {
        while (!*flag)
            pthread_cond_wait(cond, mutex);
        return WAIT_OBJECT_0;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!*flag)
        if (pthread_cond_timedwait(cond, mutex, &deadline) == ETIMEDOUT)
            return *flag ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
}

/* Drops one holder under the lock; the last one frees the record. */
static void LetGo(OSOWNTHREAD *thread)
{
    pthread_mutex_lock(&thread->lock);
    int left = --thread->holders;
    pthread_mutex_unlock(&thread->lock);
    if (left == 0) {
        pthread_cond_destroy(&thread->changed);
        pthread_mutex_destroy(&thread->lock);
        free(thread);
    }
}

static void *ThreadMain(void *argument)
{
    OSOWNTHREAD *thread = (OSOWNTHREAD *)argument;
    thread->routine(thread->parameter);
    pthread_mutex_lock(&thread->lock);
    thread->ended = TRUE;
    pthread_cond_broadcast(&thread->changed);
    pthread_mutex_unlock(&thread->lock);
    LetGo(thread);
    return NULL;
}

static BOOL CloseOwnThread(VOSHANDLE *handle)
{
    OSOWNTHREAD *thread = (OSOWNTHREAD *)handle;
    pthread_mutex_lock(&thread->lock);
    thread->base.magic = 0;
    pthread_mutex_unlock(&thread->lock);
    LetGo(thread);
    return TRUE;
}

HANDLE VOsCreateThread(LPTHREAD_START_ROUTINE routine, void *parameter, DWORD *threadId)
{
    if (threadId != NULL)
        *threadId = 0;
    OSOWNTHREAD *thread = (OSOWNTHREAD *)calloc(1, sizeof *thread);
    if (thread == NULL) {
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    thread->base.magic = VOS_HANDLE_MAGIC;
    thread->base.kind = VOS_HANDLE_OWN_THREAD;
    thread->base.close = CloseOwnThread;
    pthread_mutex_init(&thread->lock, NULL);
    VOsPosixCondInit(&thread->changed);
    thread->holders = 2;
    thread->priority = THREAD_PRIORITY_NORMAL;
    thread->routine = routine;
    thread->parameter = parameter;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, ThreadMain, thread);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        pthread_cond_destroy(&thread->changed);
        pthread_mutex_destroy(&thread->lock);
        free(thread);
        VOsSetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : VOsPosixErrorFromErrno(rc, NULL));
        return NULL;
    }
    if (threadId != NULL)
        *threadId = (DWORD)(uintptr_t)thread;
    return thread;
}

BOOL VOsSetThreadPriority(HANDLE handle, int priority)
{
    OSOWNTHREAD *thread = (OSOWNTHREAD *)VOsPosixHandle(handle, VOS_HANDLE_OWN_THREAD);
    if (thread == NULL)
        return FALSE;
    thread->priority = priority;
    return TRUE;
}

DWORD VOsPosixWaitThread(VOSHANDLE *handle, DWORD milliseconds)
{
    OSOWNTHREAD *thread = (OSOWNTHREAD *)handle;
    pthread_mutex_lock(&thread->lock);
    DWORD result = VOsPosixWaitFlag(&thread->changed, &thread->lock, &thread->ended, milliseconds);
    pthread_mutex_unlock(&thread->lock);
    return result;
}
