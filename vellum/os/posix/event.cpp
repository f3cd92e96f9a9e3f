/*
 * event.cpp (posix) -- named events as lock files.
 *
 * An event named N is the file "N.event" in the per-user runtime
 * directory.  Each handle holds a shared flock on it; an event exists while
 * any handle holds that lock.  Creation takes the directory's guard lock,
 * then tries for the exclusive lock: getting it means nobody else has the
 * event open (a new event), and it is turned into a shared one before the
 * guard is let go, so two creators never both see a new event.
 */
#include "vellum/os/event.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"
#include "vellum/os/posix/internal.h"

typedef struct OSEVENT {
    VOSHANDLE base;
    int fd; /* the lock file, -1 for an unnamed event */
    struct OSEVENT *prev, *next;
    pthread_mutex_t lock; /* guards signalled */
    pthread_cond_t changed;
    BOOL manualReset;
    BOOL signalled;
} OSEVENT;

/* Every open event, so that a handle kept open until the process ends
 * (as an instance marker is) is still known to the process. */
static OSEVENT *g_events;
static pthread_mutex_t g_eventsLock = PTHREAD_MUTEX_INITIALIZER;

static void Track(OSEVENT *event)
{
    pthread_mutex_lock(&g_eventsLock);
    event->next = g_events;
    if (g_events)
        g_events->prev = event;
    g_events = event;
    pthread_mutex_unlock(&g_eventsLock);
}

static BOOL CloseEvent(VOSHANDLE *handle)
{
    OSEVENT *event = (OSEVENT *)handle;
    pthread_mutex_lock(&g_eventsLock);
    if (event->prev)
        event->prev->next = event->next;
    else
        g_events = event->next;
    if (event->next)
        event->next->prev = event->prev;
    pthread_mutex_unlock(&g_eventsLock);
    if (event->fd >= 0)
        close(event->fd); /* drops the shared lock */
    event->base.magic = 0;
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->lock);
    free(event);
    return TRUE;
}

/* The runtime directory, made when missing; it must be ours alone. */
static BOOL EventDirectory(char *dir, size_t size)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime && runtime[0] == '/') {
        n = snprintf(dir, size, "%s/vellum-events", runtime);
    } else {
        const char *tmp = getenv("TMPDIR");
        if (!tmp || tmp[0] != '/')
            tmp = "/tmp";
        n = snprintf(dir, size, "%s/vellum-%u", tmp, (unsigned)getuid());
    }
    if (n < 0 || (size_t)n >= size) {
        VOsSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return VOsPosixFail(dir);
    struct stat st;
    if (lstat(dir, &st) != 0)
        return VOsPosixFail(dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        VOsSetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

static void FreeUnopened(OSEVENT *event)
{
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->lock);
    free(event);
}

static int OpenLockFile(const char *path)
{
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

HANDLE VOsCreateEvent(BOOL manualReset, BOOL initialState, const char *name)
{
    if (name != NULL)
        VOS_FAULT_POINT(VOS_FAULT_EVENT, NULL);
    OSEVENT *event = (OSEVENT *)calloc(1, sizeof *event);
    if (!event) {
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    event->base.magic = VOS_HANDLE_MAGIC;
    event->base.kind = VOS_HANDLE_EVENT;
    event->base.close = CloseEvent;
    event->fd = -1;
    pthread_mutex_init(&event->lock, NULL);
    VOsPosixCondInit(&event->changed);
    event->manualReset = manualReset;
    event->signalled = initialState;
    if (!name) {
        Track(event);
        VOsSetLastError(ERROR_SUCCESS);
        return event;
    }

    char dir[1024], path[2048], guardPath[1100];
    if (!EventDirectory(dir, sizeof dir)) {
        FreeUnopened(event);
        return NULL;
    }
    /* The name as one file name: the separators become underscores. */
    char file[512];
    size_t i = 0;
    for (; name[i] && i < sizeof file - 1; ++i)
        file[i] = (name[i] == '/' || name[i] == '\\') ? '_' : name[i];
    file[i] = '\0';
    snprintf(path, sizeof path, "%s/%s.event", dir, file);
    snprintf(guardPath, sizeof guardPath, "%s/.guard", dir);

    int guard = OpenLockFile(guardPath);
    if (guard < 0) {
        VOsPosixFail(guardPath);
        FreeUnopened(event);
        return NULL;
    }
    while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
    }
    int fd = OpenLockFile(path);
    if (fd < 0) {
        DWORD code = VOsPosixErrorFromErrno(errno, path);
        close(guard);
        FreeUnopened(event);
        VOsSetLastError(code);
        return NULL;
    }
    BOOL existed;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        existed = FALSE;
        flock(fd, LOCK_SH); /* conversion; the guard keeps others out meanwhile */
    } else {
        existed = TRUE;
        while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    close(guard);
    event->fd = fd;
    Track(event);
    VOsSetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return event;
}

BOOL VOsSetEvent(HANDLE handle)
{
    OSEVENT *event = (OSEVENT *)VOsPosixHandle(handle, VOS_HANDLE_EVENT);
    if (!event)
        return FALSE;
    pthread_mutex_lock(&event->lock);
    event->signalled = TRUE;
    if (event->manualReset)
        pthread_cond_broadcast(&event->changed);
    else
        pthread_cond_signal(&event->changed);
    pthread_mutex_unlock(&event->lock);
    return TRUE;
}

DWORD VOsPosixWaitEvent(VOSHANDLE *handle, DWORD milliseconds)
{
    OSEVENT *event = (OSEVENT *)handle;
    pthread_mutex_lock(&event->lock);
    DWORD result = VOsPosixWaitFlag(&event->changed, &event->lock, &event->signalled, milliseconds);
    if (result == WAIT_OBJECT_0 && !event->manualReset)
        event->signalled = FALSE;
    pthread_mutex_unlock(&event->lock);
    return result;
}
