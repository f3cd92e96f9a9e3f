/*
 * spawn.cpp (posix) -- starting a program with posix_spawn and waiting for
 * it with a bound.
 *
 * The program is the exact file named (no search of PATH); its one argument
 * is the command line as given.  Descriptors above standard error are not
 * inherited.  A directory that does not exist fails the start as on Windows
 * (ERROR_DIRECTORY).
 */
#include "vellum/os/spawn.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"
#include "vellum/os/posix/internal.h"

// Starts a child process, hands it out as a pair of handles and waits on it by polling.
// VOsCreateProcess allocates both handle objects before the spawn and fills them in only once the
// child exists. Reap is the one place that calls waitpid; waiting and closing both go through it,
// so the exit status is collected once and kept in the process object. The child gets the caller's
// environment through this variable.
extern char **environ;

// `base` must stay the first member, because CloseProcess and VOsWaitForSingleObject cast between
// VOSHANDLE and OSPROCESS pointers. `status` holds the raw waitpid status and means something only
// once `ended` is TRUE.
typedef struct OSPROCESS {
    VOSHANDLE base;
    pid_t pid;
    BOOL ended;
    int status;
} OSPROCESS;

typedef struct OSTHREAD {
    VOSHANDLE base;
} OSTHREAD;

// Returns TRUE once the child has ended. The result is remembered because waitpid gives up a
// child's status only once, and the pid may be reused afterwards. With WNOHANG a running child
// makes waitpid return 0, which yields FALSE here.
static BOOL Reap(OSPROCESS *process, int options)
{
    if (process->ended)
        return TRUE;
    int status;
    pid_t rc;
    do {
        rc = waitpid(process->pid, &status, options);
    } while (rc < 0 && errno == EINTR);
    if (rc == process->pid) {
        process->ended = TRUE;
        process->status = status;
        return TRUE;
    }
    return FALSE;
}

static BOOL CloseProcess(VOSHANDLE *handle)
{
    OSPROCESS *process = (OSPROCESS *)handle;
    Reap(process, WNOHANG); /* a child still running is left to run on */
    process->base.magic = 0;
    free(process);
    return TRUE;
}

static BOOL CloseThread(VOSHANDLE *handle)
{
    handle->magic = 0;
    free(handle);
    return TRUE;
}

BOOL VOsCreateProcess(const char *application, char *commandLine, DWORD creationFlags,
                      const char *directory, PROCESS_INFORMATION *info)
{
    char program[4096], dir[4096];
    if (!info || (!application && !commandLine)) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VOS_FAULT_POINT(VOS_FAULT_PROCESS, FALSE);
    if (!VOsPosixSystemPath(application ? application : commandLine, program, sizeof program))
        return FALSE;
    if (directory) {
        if (!VOsPosixSystemPath(directory, dir, sizeof dir))
            return FALSE;
        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            VOsSetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    // Both objects are allocated before the spawn, so running out of memory can't leave a started
    // child without handles. free accepts NULL, so one cleanup path serves either failure.
    OSPROCESS *process = (OSPROCESS *)calloc(1, sizeof *process);
    OSTHREAD *thread = (OSTHREAD *)calloc(1, sizeof *thread);
    if (!process || !thread) {
        free(process);
        free(thread);
        VOsSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory)
        posix_spawn_file_actions_addchdir_np(&actions, dir);
    // File actions run in the child in the order added: first the directory change, then the
    // closing of descriptors 3 and up.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The command line isn't split: "tool -x" arrives as the single string argv[0].
    char *argv[2] = {commandLine ? commandLine : program, NULL};
    pid_t pid;
    int rc = posix_spawn(&pid, program, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is translated rather than errno.
    if (rc != 0) {
        free(process);
        free(thread);
        VOsSetLastError(VOsPosixErrorFromErrno(rc, program));
        return FALSE;
    }

    process->base.magic = VOS_HANDLE_MAGIC;
    process->base.kind = VOS_HANDLE_PROCESS;
    process->base.close = CloseProcess;
    process->pid = pid;
    thread->base.magic = VOS_HANDLE_MAGIC;
    thread->base.kind = VOS_HANDLE_THREAD;
    thread->base.close = CloseThread;
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = (DWORD)pid;
    info->dwThreadId = (DWORD)pid;
    return TRUE;
}

static DWORD NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (DWORD)(ts.tv_sec * 1000u + ts.tv_nsec / 1000000u);
}

DWORD VOsWaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    VOSHANDLE *any = VOsPosixHandle(handle, 0);
    if (any != NULL && any->kind == VOS_HANDLE_EVENT)
        return VOsPosixWaitEvent(any, milliseconds);
    if (any != NULL && any->kind == VOS_HANDLE_OWN_THREAD)
        return VOsPosixWaitThread(any, milliseconds);
    OSPROCESS *process = (OSPROCESS *)VOsPosixHandle(handle, VOS_HANDLE_PROCESS);
    if (!process)
        return WAIT_FAILED;
    DWORD start = NowMs();
    if (Reap(process, WNOHANG))
        return WAIT_OBJECT_0;
#ifdef SYS_pidfd_open
    /* A process descriptor becomes readable when the child ends: the wait
     * sleeps until then, or until the time is up, and wakes at once. */
    int pidfd = (int)syscall(SYS_pidfd_open, process->pid, 0);
    if (pidfd >= 0) {
        DWORD result = WAIT_TIMEOUT;
        for (;;) {
            if (Reap(process, WNOHANG)) {
                result = WAIT_OBJECT_0;
                break;
            }
            int timeout = -1;
            if (milliseconds != INFINITE) {
                DWORD spent = NowMs() - start;
                if (spent >= milliseconds)
                    break;
                DWORD left = milliseconds - spent;
                timeout = left > (DWORD)INT_MAX ? INT_MAX : (int)left;
            }
            struct pollfd ready = {pidfd, POLLIN, 0};
            if (poll(&ready, 1, timeout) < 0 && errno != EINTR)
                break;
        }
        close(pidfd);
        if (result == WAIT_TIMEOUT && Reap(process, WNOHANG))
            result = WAIT_OBJECT_0;
        return result;
    }
#endif
    /* Without process descriptors: look again after short pauses that grow
     * to 2 ms, so a child that ends quickly is seen quickly. */
    long pauseNs = 100 * 1000;
    for (;;) {
        if (Reap(process, WNOHANG))
            return WAIT_OBJECT_0;
        if (milliseconds != INFINITE && NowMs() - start >= milliseconds)
            return WAIT_TIMEOUT;
        struct timespec pause = {0, pauseNs};
        nanosleep(&pause, NULL);
        if (pauseNs < 2 * 1000 * 1000)
            pauseNs *= 2;
    }
}
